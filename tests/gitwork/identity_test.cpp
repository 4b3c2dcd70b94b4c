/*
 * Checks the three identifiers attached to a worktree: a fingerprint shared by the worktrees of a
 * repository, an executor shared through the user's configuration directory, and one for the
 * worktree alone. A snapshot from Inspect goes into EnsureIdentity, which creates what is missing
 * and reads back what is there. The file tests then take the single-file step by itself, including
 * the lock that has to be held for writing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "base/context.h"
#include "base/files.h"
#include "gitwork/inspect.h"
#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using testkit::ctx;

namespace fs = std::filesystem;

// A newly made identity is 32 lower-case hex digits. Text already present in a file need not look
// like this, so the check suits generated values only.
bool isNewIdentity(const std::string& id) {
  if (id.size() != 32) return false;
  return id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(IdentityTest, LinkedWorktreesShareTheFingerprintButNotTheWorktreeIdentity) {
  testkit::TempDir tmp;
  // The executor identity is written below this directory, so the test must point it away from the
  // user's real configuration.
  testkit::ScopedEnv env("XDG_CONFIG_HOME", tmp.join("config"));
  testkit::GitRepo repo(tmp.join("repo"));
  repo.commitFile("a.txt", "one\n");
  repo.addWorktree(tmp.join("wt1"), "t1");
  repo.addWorktree(tmp.join("wt2"), "t2");

  auto first = gitwork::Inspect(ctx(), tmp.join("wt1"), "");
  auto second = gitwork::Inspect(ctx(), tmp.join("wt2"), "");
  ASSERT_TRUE(first && second);
  auto a = gitwork::EnsureIdentity(ctx(), tmp.join("wt1"), *first);
  auto b = gitwork::EnsureIdentity(ctx(), tmp.join("wt2"), *second);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(isNewIdentity(a->repositoryFingerprint)) << a->repositoryFingerprint;
  EXPECT_EQ(a->repositoryFingerprint, b->repositoryFingerprint);
  EXPECT_EQ(a->executor, b->executor);
  EXPECT_NE(a->worktree, b->worktree);
  EXPECT_TRUE(isNewIdentity(a->worktree) && isNewIdentity(b->worktree) && isNewIdentity(a->executor));

  // The file lies in the Git directory of the linked worktree, not in the shared one; that is what
  // makes the value differ between wt1 and wt2.
  const std::string wtFile = tmp.join("repo/.git/worktrees/wt1/talvendo/worktree-id");
  EXPECT_EQ(testkit::readFile(wtFile), a->worktree + "\n");
  EXPECT_EQ(testkit::fileMode(wtFile), 0600);
  EXPECT_EQ(testkit::fileMode(tmp.join("repo/.git/worktrees/wt1/talvendo")), 0700);
  EXPECT_EQ(testkit::readFile(tmp.join("config/quarnel-sabrel/executor-id")), a->executor + "\n");
  EXPECT_EQ(testkit::fileMode(tmp.join("config/quarnel-sabrel/executor-id")), 0600);
  EXPECT_EQ(repo.git({"config", "--local", "talvendo.repositoryFingerprint"}), a->repositoryFingerprint + "\n");

  // A second call must find the stored values, as a new random one would break the link to the
  // earlier records.
  auto again = gitwork::EnsureIdentity(ctx(), tmp.join("wt1"), *first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->repositoryFingerprint, a->repositoryFingerprint);
  EXPECT_EQ(again->executor, a->executor);
  EXPECT_EQ(again->worktree, a->worktree);
}

TEST(IdentityTest, IdentityFileKeepsAnyTextAndReplacesOnlyBlankContent) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;                    // "" : a new identity
  };
  for (const Case& c : std::vector<Case>{{"missing", std::nullopt, ""},
                                         {"blank", " \n\t\n", ""},
                                         {"empty", "", ""},
                                         {"any text", "  Not-Hex id!\n\n", "Not-Hex id!"}}) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string path = tmp.join("a/b/worktree-id");
    // The comma expression creates the directories before the path is used. The "missing" case
    // skips this, so there ensureIDFile has to create a/b itself.
    if (c.content) testkit::writeFile((fs::create_directories(tmp.join("a/b")), path), *c.content);
    auto id = gitwork::ensureIDFile(path);
    ASSERT_TRUE(id) << id.error().text();
    if (c.want.empty()) {
      EXPECT_TRUE(isNewIdentity(*id)) << *id;
      EXPECT_EQ(testkit::readFile(path), *id + "\n");
      EXPECT_EQ(testkit::fileMode(path), 0600);
    } else {
      EXPECT_EQ(*id, c.want);
      // The blanks and line ends around the text are dropped from the returned value only; the
      // file keeps its bytes.
      EXPECT_EQ(testkit::readFile(path), *c.content);
    }
  }
}

// The runner's serve takes "<file>.lock" over its own executor-id, which
// ticket commands share: a write while the serve holds it would race the
// serve's clean-up of interrupted writes. It waits for the lock.
TEST(IdentityTest, AnIdentityIsWrittenOnlyUnderItsLock) {
  testkit::TempDir tmp;
  const std::string path = tmp.join("config/executor-id");
  auto held = base::lockFile(path + ".lock");
  ASSERT_TRUE(held) << held.error().text();
  auto ensured = std::async(std::launch::async, [&] { return gitwork::ensureIDFile(path); });
  // A timeout is the wanted outcome: the call is still waiting for the lock, and nothing has been
  // written in the meantime.
  EXPECT_EQ(ensured.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(path));
  // Releasing the lock has to come before get(), which would otherwise wait for a call that cannot
  // go on.
  held->reset();
  auto id = ensured.get();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(testkit::readFile(path), *id + "\n");
}

TEST(IdentityTest, UnreadableIdentityFileIsAnError) {
  testkit::TempDir tmp;
  // A directory stands where the file is expected, so there is nothing to read and nothing that
  // may be replaced.
  fs::create_directories(tmp.join("worktree-id"));
  EXPECT_EQ(testkit::errorText(gitwork::ensureIDFile(tmp.join("worktree-id"))),
            "open " + tmp.join("worktree-id") + ": not a regular file");
  // With both variables unset there is no place for the executor identity, and the error must come
  // back instead of a file in some fallback directory.
  testkit::ScopedEnv env({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  testkit::GitRepo repo(tmp.join("repo"));
  auto snap = gitwork::Inspect(ctx(), repo.dir(), "");
  ASSERT_TRUE(snap);
  EXPECT_EQ(testkit::errorText(gitwork::EnsureIdentity(ctx(), repo.dir(), *snap)),
            "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace
