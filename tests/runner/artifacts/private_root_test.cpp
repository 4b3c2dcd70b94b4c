/*
 * Checks how preparePrivateRoot treats a path that may already exist. Links are refused whether
 * the existing root is to be kept or replaced, and another user's directory is refused even when
 * replacement is asked for. The runner's own directory is accepted, brought to mode 0700 and
 * emptied only on request. Everything happens on real entries below a temporary directory, so
 * modes and owners are those of the file system.
 */
#include "runner/artifacts/private_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/other_uid.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runner::artifacts::ExistingRoot;
using runner::artifacts::preparePrivateRoot;

// lstat reports on the entry itself instead of following a link. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A name planted before the runner gets there must never be followed: the
// target keeps its mode and content, and the plant itself stays.
TEST(PrivateRoot, RefusesWhatIsPlantedAtItsName) {
  const std::string refused = "coding artifact private root is not a directory of this runner";
  struct Case {
    std::string label;
    std::function<void(const std::string& root, const std::string& victim)> plant;
    ExistingRoot existing;
  };
  const Case cases[] = {
      {"link to a directory", [](auto& root, auto& victim) { fs::create_directory_symlink(victim, root); },
       ExistingRoot::Keep},
      {"link, replacing", [](auto& root, auto& victim) { fs::create_directory_symlink(victim, root); },
       ExistingRoot::Replace},
      {"dangling link", [](auto& root, auto& victim) { fs::create_directory_symlink(victim + "/new", root); },
       ExistingRoot::Keep},
      {"another user's directory",
       [](auto& root, auto&) {
         fs::create_directory(root);
         // Giving a directory to another uid normally takes root privileges, so this case depends
         // on the user the tests run as.
         ASSERT_EQ(::chown(root.c_str(), testkit::otherUid(), testkit::otherUid()), 0);
       },
       ExistingRoot::Replace},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const std::string victim = dir.join("victim"), root = dir.join("root");
    // The victim is given 0755 and not 0700, so a call that tightened the mode through the link
    // would be noticed.
    fs::create_directory(victim);
    ::chmod(victim.c_str(), 0755);
    testkit::writeFile(victim + "/keep", "x");
    c.plant(root, victim);
    auto made = preparePrivateRoot(root, c.existing);
    ASSERT_FALSE(made) << c.label;
    EXPECT_EQ(made.error().text(), refused) << c.label;
    EXPECT_EQ(modeOf(victim), 0755u) << c.label;
    EXPECT_TRUE(fs::exists(victim + "/keep")) << c.label;
    // The dangling link points to this name; if it existed, the directory would have been created
    // through the link.
    EXPECT_FALSE(fs::exists(victim + "/new")) << c.label;
    // symlink_status does not follow the link, so a dangling one still counts as present.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root))) << c.label;
  }
}

TEST(PrivateRoot, MakesOwnDirectoriesPrivateAndReplacesOnlyWhenAsked) {
  testkit::TempDir dir;
  const std::string root = dir.join("a/b");
  // The path comes back in canonical form, without the trailing slash. The parent "a" is missing
  // as well and must also be created with mode 0700.
  const std::string made = MUST(preparePrivateRoot(root + "/"));
  EXPECT_EQ(made, fs::canonical(root).string());
  EXPECT_EQ(modeOf(dir.join("a")), 0700u);
  EXPECT_EQ(modeOf(root), 0700u);

  testkit::writeFile(root + "/left", "x");
  ::chmod(root.c_str(), 0755);
  // By default an existing root keeps its content and only has its mode narrowed, here from 0755
  // to 0700.
  MUST(preparePrivateRoot(root));
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_TRUE(fs::exists(root + "/left"));
  MUST(preparePrivateRoot(root, ExistingRoot::Replace));
  EXPECT_FALSE(fs::exists(root + "/left"));
}

}  // namespace
