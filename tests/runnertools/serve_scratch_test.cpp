// Serves sharing a worktree root each keep a scratch folder of their own:
// a start clears what gone serves left, never a live serve's folder.
#include "runnertools/serve_scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "testkit/testkit.h"

namespace runnertools {
namespace {

namespace fs = std::filesystem;

TEST(ServeScratch, AStartClearsOnlyWhatGoneServesLeft) {
  testkit::TempDir dir;
  const std::string parent = dir.join("worktrees/.scratch");
  // Each claim holds its lock through a descriptor of its own, as a serve
  // in another process does.
  std::optional<ServeScratch> first(*ServeScratch::claim(parent));
  fs::create_directories(first->folder() + "/run-1");
  testkit::writeFile(first->folder() + "/run-1/live", "x");
  // Left by a serve killed before this build kept folders, and a folder
  // whose lock file went with its serve.
  for (const std::string left : {"/talvendo-command-sandbox-old", "/serve-0123456789abcdef"}) {
    fs::create_directories(parent + left);
    testkit::writeFile(parent + left + "/file", "x");
  }

  auto second = ServeScratch::claim(parent);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->folder(), first->folder());
  EXPECT_EQ(fs::path(second->folder()).parent_path(), fs::path(parent));
  EXPECT_TRUE(fs::exists(first->folder() + "/run-1/live"));
  EXPECT_TRUE(fs::exists(first->folder() + ".lock"));
  EXPECT_FALSE(fs::exists(parent + "/talvendo-command-sandbox-old"));
  EXPECT_FALSE(fs::exists(parent + "/serve-0123456789abcdef"));
  struct stat st {};
  ASSERT_EQ(::stat(second->folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Its serve gone, the first folder and its lock file are cleared by the
  // next start; the live second is kept.
  const std::string gone = first->folder();
  first.reset();
  auto third = ServeScratch::claim(parent);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(gone + ".lock"));
  EXPECT_TRUE(fs::exists(second->folder()));
  EXPECT_TRUE(fs::exists(second->folder() + ".lock"));
}

}  // namespace
}  // namespace runnertools
