/*
 * Exercises the life of an executor key: creating it, reading it back, checking it against a
 * pinned value and rotating it. Each test works in its own temporary folder, where "executor-id"
 * holds the current key and "executor-id.next" a staged successor. A rotation stages the new key
 * beside the old one and then commits it by replacing the current file. If it stops in between,
 * settleExecutorKeyRotation picks the key by comparing the staged one with the stored one. The
 * pinned key travels through a process-wide environment variable, so it has to be cleared around
 * every test.
 */
#include "runner/executor_identity.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <optional>
#include <set>
#include <string>

#include "base/files.h"
#include "testkit/testkit.h"

namespace {

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
// bits of a random UUID.
const std::string kRandomUUIDForm = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class ExecutorIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("QUARNEL_EXECUTOR_KEY"); }
  void TearDown() override { unsetenv("QUARNEL_EXECUTOR_KEY"); }

  void pin(const std::string& key) { setenv("QUARNEL_EXECUTOR_KEY", key.c_str(), 1); }
  std::string file() const { return dir_.join("config/executor-id"); }
  std::string staged() const { return dir_.join("config/executor-id.next"); }
  std::string dir() const { return dir_.join("config"); }
  // The assertion ends only this helper when it fails; the calling test carries on.
  void writeIdentity(const std::string& content) {
    ASSERT_TRUE(base::makePrivateDir(dir()));
    testkit::writeFile(file(), content, 0600);
  }

  testkit::TempDir dir_;
};

TEST_F(ExecutorIdentityTest, RandomUUIDIsVersion4InCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto id = runner::randomUUID();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(RE2::FullMatch(*id, kRandomUUIDForm)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so 16 entries mean that no two calls returned the same value.
  EXPECT_EQ(seen.size(), 16u);
}

// The config folder does not exist yet, so the first call has to create both folder and file, open
// to the owner alone. The second call must return the stored key instead of drawing a new one.
TEST_F(ExecutorIdentityTest, CreatesAPrivateFileOnceAndKeepsIt) {
  auto first = runner::EnsureExecutorKey(dir());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(RE2::FullMatch(*first, kRandomUUIDForm)) << *first;
  EXPECT_EQ(testkit::readFile(file()), *first + "\n");
  EXPECT_EQ(testkit::fileMode(file()), 0600);
  EXPECT_EQ(testkit::fileMode(dir()), 0700);

  auto second = runner::EnsureExecutorKey(dir());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
}

TEST_F(ExecutorIdentityTest, ExistingFilesAndPinnedKeys) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string long51(51, 'k');
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string pinned;
    std::string want;   // the key, when it succeeds
    std::string error;  // the error text, when it fails
  };
  // The 51-character key shows that the two sources have different limits: it is refused when
  // pinned, with or without a file, yet accepted when it already stands in the file. Whitespace
  // around either value is trimmed before they are compared or stored.
  const Case cases[] = {
      {"ticket-work hex form", hex32 + "\n", "", hex32, ""},
      {"blank file", "  \n", "", "", "existing executor identity is invalid"},
      {"unsafe content", "key one\n", "", "", "existing executor identity is invalid"},
      {"pinned equals trimmed content", "\t key-1 \n", "key-1", "key-1", ""},
      {"pinned differs", "key-1\n", "key-2", "", "supplied executor identity does not match retained state"},
      {"pinned too long", "key-1\n", long51, "", "supplied executor identity is invalid"},
      {"pinned too long without file", std::nullopt, long51, "", "supplied executor identity is invalid"},
      {"long file key without pin", long51 + "\n", "", long51, ""},
      {"missing file takes the pinned key", std::nullopt, " pinned-1 ", "pinned-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    unsetenv("QUARNEL_EXECUTOR_KEY");
    if (c.content) writeIdentity(*c.content);
    // An empty pinned field means that the variable stays unset, not that it is set to an empty
    // string.
    if (!c.pinned.empty()) pin(c.pinned);
    auto key = runner::EnsureExecutorKey(dir());
    if (!c.error.empty()) {
      ASSERT_FALSE(key) << *key;
      EXPECT_EQ(key.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, c.want);
    if (!c.content) {
      EXPECT_EQ(testkit::readFile(file()), c.want + "\n");
    }
  }
}

TEST_F(ExecutorIdentityTest, StagesOnlyOverTheKeyItReplaces) {
  writeIdentity("old-key\n");
  // A current key other than the expected one is not an error: the call succeeds with false and
  // stages nothing.
  auto other = runner::stageExecutorKey(dir(), "someone-else", "new-key");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_FALSE(*other);
  EXPECT_FALSE(base::fileExists(staged()));

  auto ours = runner::stageExecutorKey(dir(), "old-key", "new-key");
  ASSERT_TRUE(ours) << ours.error().text();
  EXPECT_TRUE(*ours);
  EXPECT_EQ(testkit::readFile(staged()), "new-key\n");
  EXPECT_EQ(testkit::fileMode(staged()), 0600);
  EXPECT_EQ(testkit::readFile(file()), "old-key\n");

  // Until the commit the current file still holds the old key. The commit puts the staged key in
  // its place and leaves no staged file behind.
  ASSERT_TRUE(runner::commitExecutorKey(dir()));
  EXPECT_EQ(testkit::readFile(file()), "new-key\n");
  EXPECT_EQ(testkit::fileMode(file()), 0600);
  EXPECT_FALSE(base::fileExists(staged()));

  // A file deleted meanwhile is written again rather than left to a fresh
  // key the row would not hold.
  std::filesystem::remove(file());
  auto missing = runner::stageExecutorKey(dir(), "new-key", "newer-key");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_TRUE(*missing);
  ASSERT_TRUE(runner::commitExecutorKey(dir()));
  EXPECT_EQ(testkit::readFile(file()), "newer-key\n");
}

// Each row is the state a stop leaves at one point of a rotation from
// old-key to new-key.
TEST_F(ExecutorIdentityTest, SettlesAnInterruptedRotation) {
  struct Case {
    std::string name;
    std::optional<std::string> staged;
    std::string storedKey;
    bool pinned;
    std::string want;  // the key, and the file's content after
  };
  // The staged key wins only if it equals the stored key and no key is pinned. With "other-key"
  // staged and "new-key" stored they differ, so "old-key" stays.
  const Case cases[] = {
      {"nothing staged", std::nullopt, "old-key", false, "old-key"},
      {"stopped before the row write", "new-key", "old-key", false, "old-key"},
      {"stopped after the row write", "new-key", "new-key", false, "new-key"},
      {"row empty", "new-key", "", false, "old-key"},
      {"pinned key is never rotated", "new-key", "new-key", true, "old-key"},
      {"stale sibling of another rotation", "other-key", "new-key", false, "old-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("QUARNEL_EXECUTOR_KEY");
    std::filesystem::remove_all(dir());
    writeIdentity("old-key\n");
    if (c.staged) testkit::writeFile(staged(), *c.staged + "\n", 0600);
    if (c.pinned) pin("old-key");

    auto key = runner::settleExecutorKeyRotation(dir(), "old-key", c.storedKey);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, c.want);
    EXPECT_EQ(testkit::readFile(file()), c.want + "\n");
    // Whichever key wins, the staged file must be gone, so a later start finds no half-finished
    // rotation.
    EXPECT_FALSE(base::fileExists(staged()));
  }
}

}  // namespace
