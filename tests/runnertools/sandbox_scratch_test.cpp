// The scratch directory both sandboxes' runs get, on the real file system:
// private whatever the umask, with its home and temporary directory, and
// gone once its owner is.
#include "runnertools/sandbox_scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/detached_removal.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace runnertools {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SandboxScratch, PrivateWithItsHomeAndTmpUntilItsOwnerEnds) {
  testkit::TempDir parent;
  testkit::ScopedEnv tmpdir("TMPDIR", parent.str());
  const mode_t umask = ::umask(0);
  std::string path;
  {
    auto made = SandboxScratch::make("qs-scratch-");
    ::umask(umask);
    ASSERT_TRUE(made) << made.error().text();
    // Moving hands it over: the moved-from one removes nothing.
    SandboxScratch scratch = std::move(*made);
    path = scratch.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(parent.str()));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("qs-scratch-"));
    EXPECT_EQ(scratchHome(path), path + "/home");
    EXPECT_EQ(scratchTmp(path), path + "/tmp");
    for (const std::string& dir : {path, scratchHome(path), scratchTmp(path)}) EXPECT_EQ(modeOf(dir), 0700u) << dir;
    testkit::writeFile(scratchTmp(path) + "/left", "behind");
  }
  base::waitForDetachedRemovals();
  EXPECT_FALSE(fs::exists(path));

  testkit::ScopedEnv missing("TMPDIR", parent.join("missing"));
  auto refused = SandboxScratch::make("qs-scratch-");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "scratch could not be created");
  ASSERT_EQ(refused.error().causes().size(), 1u);
  EXPECT_TRUE(refused.error().causes()[0].text().starts_with("mkdtemp " + parent.join("missing")));
}

}  // namespace
}  // namespace runnertools
