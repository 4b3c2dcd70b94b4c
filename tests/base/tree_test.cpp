#include "base/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/detached_removal.h"
#include "base/files.h"
#include "testkit/deep_chain.h"
#include "testkit/testkit.h"

namespace base {
namespace {

// A chain of directories "d" depth deep below root with a file at the bottom.
void buildChain(const std::string& root, int depth) {
  testkit::buildDeepChain(root, depth, "d", [depth](int dir, int level) {
    if (level == depth) testkit::writeFileAt(dir, "bottom");
  });
}

// Runs f with the descriptor limit lowered to what is open plus a few.
void withFewDescriptors(const std::function<void()>& f) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  f();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// What a sandbox or worktree left by an agent may hold: a chain far deeper
// than descriptors allow one per level, links out of the tree, directories
// made unreadable. Everything goes, nothing outside is touched.
TEST(RemoveTree, RemovesWhatAnAgentLeftWithoutFollowingLinks) {
  testkit::TempDir dir;
  const std::string outside = dir.join("outside");
  std::filesystem::create_directory(outside);
  testkit::writeFile(outside + "/keep", "keep");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> build;
  } cases[] = {
      {"a twelve-thousand-level chain", [](const std::string& root) { buildChain(root, 12000); }},
      {"links out of the tree",
       [&](const std::string& root) {
         std::filesystem::create_directories(root + "/a/b");
         std::filesystem::create_directory_symlink(outside, root + "/a/b/out");
         std::filesystem::create_symlink(outside + "/keep", root + "/file-link");
       }},
      {"unreadable and wide directories",
       [](const std::string& root) {
         for (int i = 0; i < 50; ++i) {
           std::filesystem::create_directories(root + "/w/" + std::to_string(i) + "/x");
           testkit::writeFile(root + "/w/" + std::to_string(i) + "/x/f", "f");
         }
         ASSERT_EQ(::chmod((root + "/w/7").c_str(), 0), 0);
         ASSERT_EQ(::chmod((root + "/w").c_str(), 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir.join("tree");
    std::filesystem::create_directory(root);
    c.build(root);
    Result<> removed;
    withFewDescriptors([&] { removed = removeTree(root); });
    EXPECT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
    EXPECT_EQ(testkit::readFile(outside + "/keep"), "keep");
  }
  EXPECT_TRUE(removeTree(dir.join("missing")));
  const std::string file = dir.join("file");
  testkit::writeFile(file, "x");
  EXPECT_TRUE(removeTree(file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A detached removal frees the name before it returns, whatever the tree
// holds, and removes the tree later; nothing of it or outside it is left.
TEST(RemoveTreeDetached, FreesTheNameAtOnceAndRemovesTheTreeLater) {
  testkit::TempDir dir;
  const std::string outside = dir.join("outside");
  std::filesystem::create_directory(outside);
  testkit::writeFile(outside + "/keep", "keep");
  const std::string parent = dir.join("parent");
  std::filesystem::create_directory(parent);
  const std::string root = parent + "/scratch";
  std::filesystem::create_directory(root);
  buildChain(root, 3000);
  std::filesystem::create_directory_symlink(outside, root + "/out");
  removeTreeDetached(root);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
  std::filesystem::create_directory(root);  // the name is free again
  removeTreeDetached(parent + "/missing");
  const std::string file = parent + "/file";
  testkit::writeFile(file, "x");
  removeTreeDetached(file);
  waitForDetachedRemovals();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(parent)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"scratch"});
  EXPECT_EQ(testkit::readFile(outside + "/keep"), "keep");
}

}  // namespace
}  // namespace base
