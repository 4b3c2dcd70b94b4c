/*
 * Checks the digest computed over a repository's lock files and the path rules that guard it. The
 * digest tests write the expected byte stream to a file of its own and compare against the
 * sha256sum tool, so the framing is verified independently of the code under test. The remaining
 * tests cover which paths and file types are refused, the size limit, and the rule for workspace
 * paths.
 */
#include "runner/dependencies/lock_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::dependencies {
namespace {

using testkit::errorText;

// The digest the real sha256sum gives of a file.
std::string sha256sumOf(const std::string& path) {
  // The single quotes let the path contain spaces, but a path with a single quote in it would
  // break the command.
  FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  // One byte more than the 64 digits read below; the zero fill terminates the string.
  char hex[65] = {};
  EXPECT_EQ(std::fread(hex, 1, 64, pipe), 64u);
  ::pclose(pipe);
  return std::string("sha256:") + hex;
}

// Each frame is the path, a NUL and the content. The literals need explicit lengths because a
// plain conversion would stop at the NUL: 6 + 1 + 5 = 12 for a.lock and b.lock, 18 + 1 + 23 = 42
// for the pnpm lock.
TEST(LockDigestTest, FramesEachSortedPathWithItsContent) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.join("wt/web"));
  testkit::writeFile(dir.join("wt/b.lock"), "beta\n");
  testkit::writeFile(dir.join("wt/a.lock"), "alpha");
  testkit::writeFile(dir.join("wt/web/pnpm-lock.yaml"), "lockfileVersion: '9.0'\n");
  // No separator between one file's content and the next path.
  testkit::writeFile(dir.join("framed"), std::string("a.lock\0alpha", 12) + std::string("b.lock\0beta\n", 12) +
                                             std::string("web/pnpm-lock.yaml\0lockfileVersion: '9.0'\n", 42));

  // Passed out of order on purpose: both the reported list and the digest have to follow sorted
  // order.
  auto digest = hashRepositoryLockFiles(testkit::real(dir.join("wt")), {"web/pnpm-lock.yaml", "b.lock", "a.lock"});
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(digest->lockFiles, (std::vector<std::string>{"a.lock", "b.lock", "web/pnpm-lock.yaml"}));
  EXPECT_EQ(digest->digest, sha256sumOf(dir.join("framed")));
}

TEST(LockDigestTest, KeepsDuplicatesInTheDigest) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("a.lock"), "x");
  // Two equal frames of 6 + 1 + 1 = 8 bytes, hence 16. Dropping the duplicate would hash only the
  // first 8.
  testkit::writeFile(dir.join("framed"), std::string("a.lock\0xa.lock\0x", 16));
  auto digest = hashRepositoryLockFiles(testkit::real(dir.str()), {"a.lock", "a.lock"});
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(digest->lockFiles.size(), 2u);
  EXPECT_EQ(digest->digest, sha256sumOf(dir.join("framed")));
}

TEST(LockDigestTest, RefusesPathsAndFilesOutsideTheWorktree) {
  testkit::TempDir dir;
  const std::string worktree = testkit::real(dir.str()) + "/wt";
  std::filesystem::create_directories(worktree + "/sub");
  testkit::writeFile(dir.join("outside.lock"), "x");
  testkit::writeFile(worktree + "/ok.lock", "x");
  std::filesystem::create_symlink(dir.join("outside.lock"), worktree + "/link.lock");
  std::filesystem::create_directories(worktree + "/dir.lock");
  ::mkfifo((worktree + "/fifo.lock").c_str(), 0600);

  struct Case {
    std::string path;
    std::string want;
  };
  // The first group is refused by spelling alone: ./ok.lock names an existing regular file and
  // still fails. The second group has acceptable spellings but no regular file behind them.
  // Opening a fifo for reading normally blocks until a writer appears, so that case also shows
  // that the check does not hang.
  const Case cases[] = {
      {"../outside.lock", R"(dependency lock path "../outside.lock" escapes the worktree)"},
      {"/etc/passwd", R"(dependency lock path "/etc/passwd" escapes the worktree)"},
      {"./ok.lock", R"(dependency lock path "./ok.lock" escapes the worktree)"},
      {"sub//ok.lock", R"(dependency lock path "sub//ok.lock" escapes the worktree)"},
      {"sub/../ok.lock", R"(dependency lock path "sub/../ok.lock" escapes the worktree)"},
      {".git/config", R"(dependency lock path ".git/config" escapes the worktree)"},
      {".talvendo/x.lock", R"(dependency lock path ".talvendo/x.lock" escapes the worktree)"},
      {"", R"(dependency lock path "" escapes the worktree)"},
      {"link.lock", R"(dependency lock file "link.lock" is unavailable)"},
      {"missing.lock", R"(dependency lock file "missing.lock" is unavailable)"},
      {"dir.lock", R"(dependency lock file "dir.lock" is unavailable)"},
      {"fifo.lock", R"(dependency lock file "fifo.lock" is unavailable)"},
      {"ok.lock", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(hashRepositoryLockFiles(worktree, {c.path})), c.want) << c.path;
  }
  EXPECT_EQ(errorText(hashRepositoryLockFiles(worktree, {})),
            "repository execution profile declares no dependency lock files");
}

TEST(LockDigestTest, AcceptsExactlyEightMebibytes) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("exact.lock"), std::string(8388608, 'x'));
  testkit::writeFile(dir.join("over.lock"), std::string(8388609, 'x'));
  EXPECT_EQ(errorText(hashRepositoryLockFiles(testkit::real(dir.str()), {"exact.lock"})), "");
  // The file at the limit comes first and is accepted, so the error has to name the second, which
  // is one byte longer.
  EXPECT_EQ(errorText(hashRepositoryLockFiles(testkit::real(dir.str()), {"exact.lock", "over.lock"})),
            R"(dependency lock file "over.lock" is too large to verify)");
}

TEST(LockDigestTest, SafeWorkspacePathRule) {
  struct Case {
    std::string path;
    bool safe;
  };
  // Whole path components are compared, not prefixes: "..x" and ".gitignore" pass while ".." and
  // ".git" do not. The explicit length of 3 keeps the NUL inside the last path.
  const Case cases[] = {
      {"node_modules", true}, {"web/.venv", true},
      {"..x/y", true},        {".gitignore", true},
      {"..", false},          {"../x", false},
      {"a/", false},          {"a/./b", false},
      {".git", false},        {".talvendo/links", false},
      {"/abs", false},        {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeDependencyWorkspacePath(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace runner::dependencies
