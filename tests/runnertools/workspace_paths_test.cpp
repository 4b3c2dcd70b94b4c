/*
 * Pins down how a path given to a tool becomes a place in the workspace, and how a file is then
 * replaced there. The checks go in stages: relativePath works on the text alone, existingPath and
 * writePath then resolve links on disk, and replaceFileAt writes below an open directory
 * descriptor. The fixture builds a workspace with links that stay inside, lead outside, reach
 * private metadata or dangle, and folds each result into one string. A swap of directories between
 * check and write shows why a descriptor is passed on and not a path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runnertools/executor.h"
#include "runnertools/workspace_root.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runnertools::Executor;

std::string errorOf(const runnertools::ToolError& error) { return error.Code + ": " + error.Message; }

// The rules apply after "." and ".." are folded: "a/.." becomes the root and is refused where a
// file is needed, and "a/../.git/config" is caught as private. Private names count only as the
// first component and in exact case, so "sub/.git/config" and ".GIT/x" pass. Names that merely
// begin with dots, such as "..." and "..a", are ordinary.
TEST(RelativePath, LexicalRules) {
  struct Row {
    std::string path;
    bool rootAllowed;
    std::string want;  // the relative path, or "code: message"
  };
  const std::vector<Row> rows = {
      {"", true, "."},
      {"", false, "path_invalid: workspace path is required"},
      {".", true, "."},
      {".", false, "path_invalid: workspace file path is required"},
      {"a/..", false, "path_invalid: workspace file path is required"},
      {std::string("a\0b", 3), true, "path_invalid: workspace path contains a NUL byte"},
      {"/etc/passwd", true, "path_outside_workspace: workspace path must be relative"},
      {"..", true, "path_outside_workspace: workspace path escapes the leased root"},
      {"a/../../b", false, "path_outside_workspace: workspace path escapes the leased root"},
      {"a/../.git/config", false, "path_private: workspace private metadata is unavailable"},
      {".git", true, "path_private: workspace private metadata is unavailable"},
      {".talvendo/x", false, "path_private: workspace private metadata is unavailable"},
      {"sub/.git/config", false, "sub/.git/config"},
      {".github/x", false, ".github/x"},
      {".GIT/x", false, ".GIT/x"},
      {"...", false, "..."},
      {"..a/b", false, "..a/b"},
      {"./a//b/./c/", false, "a/b/c"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto got = runnertools::relativePath(row.path, row.rootAllowed);
    // Success and failure are folded into one string, so a row states either outcome in the same
    // column.
    EXPECT_EQ(got ? *got : errorOf(got.error()), row.want);
  }
}

class WorkspacePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.join("ws/sub/.git"));
    fs::create_directories(dir_.join("ws/.git"));
    fs::create_directories(dir_.join("ws/manual"));
    fs::create_directories(dir_.join("outside"));
    testkit::writeFile(dir_.join("ws/sub/.git/config"), "sub config");
    testkit::writeFile(dir_.join("ws/.git/config"), "private");
    testkit::writeFile(dir_.join("ws/manual/page.txt"), "page");
    testkit::writeFile(dir_.join("ws/..."), "dots");
    testkit::writeFile(dir_.join("outside/secret"), "secret");
    fs::create_symlink(dir_.join("outside/secret"), dir_.join("ws/escape"));
    // A relative target is resolved from the directory that holds the link, so this leads out of
    // ws to its sibling.
    fs::create_symlink("../outside", dir_.join("ws/outdir"));
    // The link's own name is harmless; only resolving it reveals the private target, which the
    // textual check cannot see.
    fs::create_symlink(".git/config", dir_.join("ws/private-link"));
    fs::create_symlink("manual/page.txt", dir_.join("ws/page-link"));
    fs::create_symlink("manual", dir_.join("ws/docs"));
    fs::create_symlink("missing", dir_.join("ws/dangling"));
    // The path checks work with a null second argument and a default policy, so none of the
    // refusals below stem from disabled tools.
    auto executor = Executor::create(dir_.join("ws"), nullptr, runnertools::Policy{});
    ASSERT_TRUE(executor) << executor.error().text();
    executor_ = *executor;
  }

  // Shows the path as asked and, after "at", the place where the file was found; the two differ
  // when a link was followed.
  std::string existing(const std::string& path, bool rootAllowed = false) {
    auto got = executor_->existingPath(path, rootAllowed);
    return got ? got->relative + " at " + got->file.relative : errorOf(got.error());
  }

  // Shows the path as asked, the directory that will be written to, and the name within it. The
  // last two are what replaceFileAt needs.
  std::string write(const std::string& path) {
    auto got = executor_->writePath(path);
    return got ? got->relative + " into " + got->directory.relative + " as " + got->name : errorOf(got.error());
  }

  testkit::TempDir dir_;
  std::shared_ptr<Executor> executor_;
};

TEST_F(WorkspacePaths, ExistingPathFollowsLinksOnlyInsideTheWorkspace) {
  EXPECT_EQ(existing("", true), ". at .");
  EXPECT_EQ(existing("sub/.git/config"), "sub/.git/config at sub/.git/config");
  EXPECT_EQ(existing("..."), "... at ...");
  EXPECT_EQ(existing("page-link"), "page-link at manual/page.txt");
  EXPECT_EQ(existing("docs/page.txt"), "docs/page.txt at manual/page.txt");
  // Refused although there is no directory "a": folding the text comes before any lookup on disk.
  EXPECT_EQ(existing("a/../.git/config"), "path_private: workspace private metadata is unavailable");
  EXPECT_EQ(existing("private-link"), "path_private: workspace private metadata is unavailable");
  EXPECT_EQ(existing("escape"), "path_outside_workspace: workspace symlink escapes the leased root");
  EXPECT_EQ(existing("outdir/secret"), "path_outside_workspace: workspace symlink escapes the leased root");
  EXPECT_EQ(existing("missing"), "path_unavailable: workspace path does not exist");
  // A dangling link reads as a missing file, while for a write the same link is refused as outside
  // the workspace.
  EXPECT_EQ(existing("dangling"), "path_unavailable: workspace path does not exist");
  auto missing = executor_->existingPath("missing", false);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().Cause);
  // The message for the caller stays general; the system's reason travels separately in Cause.
  EXPECT_EQ(missing.error().Cause->text(), "open missing: no such file or directory");
}

TEST_F(WorkspacePaths, WritePathRules) {
  EXPECT_EQ(write("new.txt"), "new.txt into . as new.txt");
  EXPECT_EQ(write("manual/page.txt"), "manual/page.txt into manual as page.txt");
  // The destination is the link's target, so a write replaces page.txt in manual and the link
  // itself stays as it is.
  EXPECT_EQ(write("page-link"), "page-link into manual as page.txt");
  EXPECT_EQ(write("docs/new.txt"), "docs/new.txt into manual as new.txt");
  EXPECT_EQ(write("sub/.git/config"), "sub/.git/config into sub/.git as config");
  EXPECT_EQ(write(""), "path_invalid: workspace path is required");
  // Missing parent directories are reported, not created.
  EXPECT_EQ(write("new/dir/file.txt"), "path_unavailable: workspace destination parent does not exist");
  EXPECT_EQ(write("escape"), "path_outside_workspace: workspace destination is outside the leased root");
  EXPECT_EQ(write("dangling"), "path_outside_workspace: workspace destination is outside the leased root");
  // new.txt does not exist outside, so the parent is what gets judged; secret in the next case
  // does exist, so the destination itself is refused, with a different message.
  EXPECT_EQ(write("outdir/new.txt"), "path_outside_workspace: workspace destination parent escapes the leased root");
  EXPECT_EQ(write("outdir/secret"), "path_outside_workspace: workspace destination is outside the leased root");
  EXPECT_EQ(write("private-link"), "path_private: workspace private metadata is unavailable");
  EXPECT_EQ(write("manual"), "path_invalid: workspace destination must be a regular file");
}

// A command swaps a checked directory for a link to the outside before the
// write lands: the write still goes to the directory that was checked.
TEST_F(WorkspacePaths, AWriteLandsWhereItWasCheckedAfterTheDirectoryIsSwapped) {
  auto destination = executor_->writePath("manual/new.txt");
  ASSERT_TRUE(destination);
  // The open descriptor follows the directory to its new name, while "manual" now leads outside.
  // Writing by path at this point would put the file in outside.
  fs::rename(dir_.join("ws/manual"), dir_.join("ws/moved"));
  fs::create_directory_symlink(dir_.join("outside"), dir_.join("ws/manual"));

  ASSERT_TRUE(runnertools::replaceFileAt(destination->directory.fd.get(), destination->name, "content"));
  EXPECT_EQ(testkit::readFile(dir_.join("ws/moved/new.txt")), "content");
  EXPECT_FALSE(fs::exists(dir_.join("outside/new.txt")));
  // A fresh lookup goes through the swapped name and is refused; only the destination checked
  // earlier remains usable.
  EXPECT_EQ(existing("manual/secret"), "path_outside_workspace: workspace symlink escapes the leased root");
}

TEST(ReplaceFileAt, KeepsTheModeAndLeavesNothingBehindOnFailure) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("tool.sh"), "old", 0755);
  fs::create_directory(dir.join("sub"));
  // O_PATH suffices, as the descriptor serves just as the starting point for names and is not read
  // itself.
  base::UniqueFd fd(::open(dir.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  ASSERT_TRUE(runnertools::replaceFileAt(fd.get(), "tool.sh", "new"));
  EXPECT_EQ(testkit::readFile(dir.join("tool.sh")), "new");
  // The replacement is a new file renamed into place, so the old mode has to be carried over or
  // the script would lose its execute bits.
  EXPECT_EQ(testkit::fileMode(dir.join("tool.sh")), 0755);

  ::umask(022);
  ASSERT_TRUE(runnertools::replaceFileAt(fd.get(), "fresh.txt", "x"));
  // With this umask an ordinary create with 0666 would give 0644; 0600 shows that a new file is
  // private whatever the umask leaves open.
  EXPECT_EQ(testkit::fileMode(dir.join("fresh.txt")), 0600);

  // Renaming a file over a directory fails; the temporary file goes away.
  auto failed = runnertools::replaceFileAt(fd.get(), "sub", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "workspace file could not be replaced atomically");
  // The general message is backed by exactly one cause, the system error from the rename.
  ASSERT_EQ(failed.error().causes().size(), 1u);
  EXPECT_EQ(failed.error().causes()[0].text(), "is a directory");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted. Comparing the whole list, and
  // not just looking for a known name, catches a leftover temporary file whatever it is called.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.txt", "sub", "tool.sh"}));
}

}  // namespace
