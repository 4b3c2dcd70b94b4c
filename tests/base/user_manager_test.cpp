// Run groups made through a user service manager. This machine has none, so
// a stand-in of its two programs makes each scope as a real group of the
// cgroup v2 hierarchy (skipped where this process may make none there).
#include "base/user_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/run_cgroup.h"
#include "base/spawn.h"
#include "testkit/fake_user_manager.h"
#include "testkit/testkit.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class FakeUserManager {
 public:
  FakeUserManager() {
    static std::atomic<int> counter{0};
    auto mount = cgroup2MountPoint();
    if (!mount) {
      why_ = mount.error().text();
      return;
    }
    rel_ = "/qs-test-manager-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    root_ = *mount + rel_;
    if (::mkdir(root_.c_str(), 0755) != 0) {
      why_ = "cannot make " + root_ + ": " + std::to_string(errno);
      return;
    }
    testkit::writeFakeUserManager(dir_.str(), root_, rel_);
  }
  ~FakeUserManager() {
    if (!root_.empty()) (void)endRunGroupAt(root_);
  }

  const std::string& why() const { return why_; }
  UserManager manager() const { return {dir_.join("systemd-run"), dir_.join("systemctl")}; }
  RunGroupPlace place() const { return {"", manager()}; }
  std::string scopePath(std::string_view name) const { return root_ + "/" + runScopeUnit(name); }
  std::string dir() const { return dir_.str(); }
  void setMode(const std::string& mode) const { testkit::setFakeUserManagerMode(dir_.str(), mode); }

 private:
  testkit::TempDir dir_;
  std::string rel_, root_, why_;
};

#define MANAGER_OR_SKIP(fake) \
  FakeUserManager fake;       \
  if (!fake.why().empty()) GTEST_SKIP() << "no control group can be made: " << fake.why()

std::string uniqueName(const std::string& what) {
  static std::atomic<int> counter{0};
  return "test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Gone, or a zombie that no longer runs.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Runs script in the group; returns the pid it wrote to its file.
pid_t startIn(int dirFd, const std::string& script, const testkit::TempDir& dir) {
  SpawnSettings settings;
  settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
  settings.cgroup = dirFd;
  const std::string file = dir.join("pid");
  const std::string full = script + " & echo $! > " + file + ".tmp; mv " + file + ".tmp " + file;
  const pid_t sh = MUST(spawnChild("/bin/sh", {"sh", "-c", full}, {"PATH=/usr/bin:/bin"}, settings));
  ::waitpid(sh, nullptr, 0);
  std::string text;
  EXPECT_TRUE(testkit::eventually([&] {
    text = fs::exists(file) ? testkit::readFile(file) : "";
    return text.ends_with('\n');
  }));
  return text.empty() ? 0 : std::stoi(text);
}

// The run's scope holds what leaves the marks, the session and the
// process group; its holder is ours alone, never one of the run's; the
// end takes both and the scope's group with them.
TEST(UserManagerScope, ARunsScopeHoldsWhatEscapesItAndEndsWithIt) {
  MANAGER_OR_SKIP(fake);
  const std::string name = uniqueName("scope");
  auto group = MUST(RunGroup::create(fake.place(), name));
  EXPECT_EQ(group.path(), fake.scopePath(name));
  EXPECT_EQ(testkit::readFile(group.path() + "/cgroup.max.depth"), "8\n");
  EXPECT_NE(testkit::readFile(fake.dir() + "/calls").find("--user --scope --quiet --collect --unit=quarnel-sabrel-" +
                                                          name + ".scope -- "),
            std::string::npos);
  testkit::TempDir dir;
  const pid_t escaped = startIn(group.dirFd(), "setsid env -i /bin/sleep 1000", dir);
  ASSERT_GT(escaped, 0);
  EXPECT_EQ(MUST(group.processes()), std::vector<pid_t>{escaped});
  EXPECT_EQ(MUST(runGroupProcessesIn(fake.place(), name)).size(), 2u) << "the holder too, while it holds";

  const GroupEnd end = MUST(group.end());
  EXPECT_TRUE(end.existed);
  EXPECT_EQ(end.processes, std::vector<pid_t>{escaped});
  EXPECT_TRUE(testkit::eventually([&] { return ended(escaped); }));
  EXPECT_FALSE(fs::exists(group.path()));
  // The holder was reaped: no child of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_FALSE(MUST(endRunGroupIn(fake.place(), name)).existed);
}

// What a serve killed outright left in a scope is found by asking the
// manager for the scope's group, and ended; a unit the manager does not
// hold is no group; a manager that fails or names another group is an
// error, never "nothing there".
TEST(UserManagerScope, AKilledServesScopeIsFoundThroughTheManager) {
  MANAGER_OR_SKIP(fake);
  const std::string name = uniqueName("left");
  const std::string path = fake.scopePath(name);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  testkit::TempDir dir;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const pid_t orphan = startIn(fd, "setsid /bin/sleep 1000", dir);
  ::close(fd);

  EXPECT_EQ(MUST(runGroupProcessesIn(fake.place(), name)), std::vector<pid_t>{orphan});
  fake.setMode("down");
  auto down = endRunGroupIn(fake.place(), name);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text(),
            "user service manager: exit status 1: Failed to connect to bus: No such file or directory");
  EXPECT_FALSE(runGroupProcessesIn(fake.place(), name).has_value());
  fake.setMode("elsewhere");
  auto elsewhere = endRunGroupIn(fake.place(), name);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().text(), "user service manager put scope " + runScopeUnit(name) + " in \"/app.slice/" +
                                          runScopeUnit(name) + "/../other.scope\"");
  EXPECT_FALSE(ended(orphan));

  fake.setMode("ok");
  const GroupEnd end = MUST(endRunGroupIn(fake.place(), name));
  EXPECT_TRUE(end.existed);
  EXPECT_EQ(end.processes, std::vector<pid_t>{orphan});
  EXPECT_TRUE(testkit::eventually([&] { return ended(orphan); }));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(MUST(endRunGroupIn(fake.place(), name)).existed);
  EXPECT_EQ(MUST(runGroupProcessesIn(fake.place(), name)), std::vector<pid_t>{});
  // A manager's scopes are its own to collect.
  EXPECT_EQ(MUST(removeSpareRunGroups(fake.place(), {}, std::chrono::seconds(0))), std::vector<std::string>{});
}

// A scope the manager refuses (its name held, or no right) is an error
// with the manager's words, and leaves the scope already there alone.
TEST(UserManagerScope, ARefusedScopeIsAnErrorAndLeavesTheOtherAlone) {
  MANAGER_OR_SKIP(fake);
  const std::string name = uniqueName("taken");
  auto first = MUST(RunGroup::create(fake.place(), name));
  testkit::TempDir dir;
  const pid_t pid = startIn(first.dirFd(), "/bin/sleep 1000", dir);
  auto second = RunGroup::create(fake.place(), name);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "user service manager refused scope " + runScopeUnit(name) +
                                       ": Failed to start transient scope unit: Unit " + runScopeUnit(name) +
                                       " was already loaded or has a fragment file.");
  EXPECT_FALSE(ended(pid));
  fake.setMode("refuse");
  auto refused = RunGroup::create(fake.place(), uniqueName("refused"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find(": Access denied"), std::string::npos) << refused.error().text();
  EXPECT_EQ(MUST(first.end()).processes, std::vector<pid_t>{pid});
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The manager is looked for on $PATH and must answer.
TEST(UserManagerScope, TheManagerIsFoundOnThePathOnceItAnswers) {
  MANAGER_OR_SKIP(fake);
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (fake.dir() + ":" + path).c_str(), 1);
  auto found = findUserManager();
  fake.setMode("down");
  auto down = findUserManager();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->systemdRun, fake.dir() + "/systemd-run");
  EXPECT_EQ(found->systemctl, fake.dir() + "/systemctl");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text(),
            "user service manager does not answer: exit status 1: Failed to connect to bus: No such file or directory");
}

}  // namespace
}  // namespace base
