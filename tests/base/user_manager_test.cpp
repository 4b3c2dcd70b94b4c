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

#include "base/process.h"
#include "base/run_cgroup.h"
#include "base/spawn.h"
#include "testkit/fake_user_manager.h"
#include "testkit/scoped_env.h"
#include "testkit/processes.h"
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
    // As a user's slice holds its manager's groups, some levels down.
    slice_ = *mount + "/qs-test-manager-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    root_ = slice_ + "/user@0.service/app.slice";
    if (::mkdir(slice_.c_str(), 0755) != 0 || ::mkdir((slice_ + "/user@0.service").c_str(), 0755) != 0 ||
        ::mkdir(root_.c_str(), 0755) != 0) {
      why_ = "cannot make " + root_ + ": " + std::to_string(errno);
      return;
    }
    testkit::writeFakeUserManager(dir_.str(), root_);
  }
  ~FakeUserManager() {
    if (!slice_.empty()) (void)endRunGroupAt(slice_);
  }

  const std::string& why() const { return why_; }
  UserManager manager() const { return {dir_.join("systemd-run"), dir_.join("systemctl")}; }
  RunGroupPlace place() const { return {"", manager(), slice_}; }
  // Where a start looks, with or without a manager that answers.
  RunGroupPlace searched() const { return {"", std::nullopt, slice_}; }
  std::string scopePath(std::string_view name) const { return root_ + "/" + runScopeUnit(name); }
  const std::string& slicePath() const { return slice_; }
  std::string dir() const { return dir_.str(); }
  void setMode(const std::string& mode) const { testkit::setFakeUserManagerMode(dir_.str(), mode); }

 private:
  testkit::TempDir dir_;
  std::string slice_, root_, why_;
};

#define MANAGER_OR_SKIP(fake) \
  FakeUserManager fake;       \
  if (!fake.why().empty()) GTEST_SKIP() << "no control group can be made: " << fake.why()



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

// A scope's group made at path, as a manager would have, holding script's
// process (its pid; 0 when the group could not be made).
pid_t scopeHolding(const std::string& path, const std::string& script, const testkit::TempDir& dir) {
  if (::mkdir(path.c_str(), 0755) != 0) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const pid_t pid = startIn(fd, script, dir);
  ::close(fd);
  return pid;
}

// The manager starts the run in its scope (it is not moved in by us): all
// the run starts stays there whatever it sheds; the bus's address reaches
// systemd-run but not the run; the end takes every process and the scope's
// group.
TEST(UserManagerScope, TheRunStartsInItsScopeAndEndsWithIt) {
  MANAGER_OR_SKIP(fake);
  testkit::ScopedEnv bus("XDG_RUNTIME_DIR", "/run/user/test-bus");
  const std::string name = testkit::uniqueTestName("scope");
  auto group = MUST(RunGroup::create(fake.place(), name));
  EXPECT_EQ(group.path(), "");
  testkit::TempDir dir;
  ProcessOptions options;
  // The run also makes a look-alike of its scope higher up and moves a
  // process there.
  const std::string lookAlike = fake.slicePath() + "/user@0.service/" + runScopeUnit(name);
  options.argv = {"/bin/sh", "-c",
                  "setsid env -i /bin/sleep 1000 >/dev/null 2>&1 & echo $! > " + dir.join("pid") + "; env > " +
                      dir.join("env") + "; cat /proc/self/cgroup > " + dir.join("cgroup") + "; mkdir " + lookAlike +
                      " && (setsid /bin/sleep 1000 >/dev/null 2>&1 & echo $! > " + lookAlike +
                      "/cgroup.procs; echo $! > " + dir.join("hidden") + ")"};
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "KEPT=1"};
  MUST(group.joinAtStart(options));
  const ProcessResult r = MUST(runProcess(base::Context::background(), options));
  ASSERT_TRUE(r.success()) << r.stderrData;
  EXPECT_EQ(group.path(), fake.scopePath(name));
  EXPECT_NE(testkit::readFile(dir.join("cgroup")).find("/" + runScopeUnit(name) + "\n"), std::string::npos);
  EXPECT_EQ(testkit::readFile(group.path() + "/cgroup.max.depth"), "8\n");
  const std::string env = testkit::readFile(dir.join("env"));
  EXPECT_NE(env.find("KEPT=1"), std::string::npos) << env;
  EXPECT_EQ(env.find("XDG_RUNTIME_DIR"), std::string::npos) << env;
  EXPECT_NE(testkit::readFile(fake.dir() + "/calls").find("--user --scope --quiet --collect --unit=quarnel-sabrel-" +
                                                          name + ".scope -- "),
            std::string::npos);
  const pid_t escaped = std::stoi(testkit::readFile(dir.join("pid")));
  const pid_t hidden = std::stoi(testkit::readFile(dir.join("hidden")));
  std::vector<pid_t> both = {escaped, hidden};
  std::ranges::sort(both);
  const auto sorted = [](std::vector<pid_t> pids) {
    std::ranges::sort(pids);
    return pids;
  };
  EXPECT_EQ(sorted(MUST(group.processes())), both);
  EXPECT_EQ(MUST(runGroupProcessesIn(fake.searched(), name)).size(), 2u);

  const GroupEnd end = MUST(group.end());
  EXPECT_TRUE(end.existed);
  EXPECT_EQ(sorted(end.processes), both);
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(escaped) && testkit::processEnded(hidden); }));
  EXPECT_FALSE(fs::exists(fake.scopePath(name)));
  EXPECT_FALSE(fs::exists(lookAlike));
  EXPECT_FALSE(MUST(endRunGroupIn(fake.searched(), name)).existed);
}

// What a serve killed outright left in a scope is found where the kernel
// shows it, whether or not the manager answers now, and ended.
TEST(UserManagerScope, AKilledServesScopeIsFoundWithoutTheManager) {
  MANAGER_OR_SKIP(fake);
  const std::string name = testkit::uniqueTestName("left");
  const std::string path = fake.scopePath(name);
  testkit::TempDir dir;
  const pid_t orphan = scopeHolding(path, "setsid /bin/sleep 1000", dir);
  ASSERT_GT(orphan, 0);
  fake.setMode("down");
  // An empty look-alike, met first, does not hide the scope.
  const std::string lookAlike = fake.slicePath() + "/user@0.service/" + runScopeUnit(name);
  ASSERT_EQ(::mkdir(lookAlike.c_str(), 0755), 0);

  EXPECT_EQ(MUST(runGroupProcessesIn(fake.searched(), name)), std::vector<pid_t>{orphan});
  const GroupEnd end = MUST(endRunGroupIn(fake.searched(), name));
  EXPECT_TRUE(end.existed);
  EXPECT_EQ(end.processes, std::vector<pid_t>{orphan});
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(orphan); }));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(lookAlike));
  EXPECT_FALSE(MUST(endRunGroupIn(fake.searched(), name)).existed);
  // A manager's scopes are its own to collect.
  EXPECT_EQ(MUST(removeSpareRunGroups(fake.place(), {}, std::chrono::seconds(0))), std::vector<std::string>{});
}

// A unit of the run's name the manager already holds is refused by it, as
// is any scope it will not make: the run does not start, and ending its
// group leaves the other alone.
TEST(UserManagerScope, ARefusedScopeStartsNothingAndLeavesTheOtherAlone) {
  MANAGER_OR_SKIP(fake);
  const std::string name = testkit::uniqueTestName("taken");
  testkit::TempDir dir;
  const pid_t pid = scopeHolding(fake.scopePath(name), "/bin/sleep 1000", dir);
  ASSERT_GT(pid, 0);
  for (const std::string mode : {"ok", "refuse"}) {
    fake.setMode(mode);
    auto group = MUST(RunGroup::create(fake.place(), name));
    ProcessOptions options;
    options.argv = {"/bin/true"};
    MUST(group.joinAtStart(options));
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = MUST(runProcess(base::Context::background(), options));
    // Its end is not waited out as if the scope were still coming.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kUserManagerBound / 2) << mode;
    EXPECT_FALSE(r.success()) << mode;
    EXPECT_NE(r.stderrData.find("Failed to start transient scope unit"), std::string::npos) << r.stderrData;
    EXPECT_FALSE(MUST(group.end()).existed) << mode;
    EXPECT_FALSE(testkit::processEnded(pid)) << mode;
  }
  EXPECT_EQ(MUST(endRunGroupIn(fake.searched(), name)).processes, std::vector<pid_t>{pid});
}

// The search finds every group of the name within its depth, wherever it
// lies, and none deeper.
TEST(UserManagerScope, TheSearchFindsEveryGroupOfTheNameWithinItsDepth) {
  testkit::TempDir dir;
  std::string deep = dir.str();
  for (int depth = 1; depth < kScopeSearchDepth; ++depth) {
    deep += "/d";
    fs::create_directory(deep);
  }
  const std::string unit = "quarnel-sabrel-x.scope";
  for (const std::string& at : {dir.str() + "/" + unit, dir.str() + "/d/" + unit, deep + "/" + unit}) {
    fs::create_directory(at);
    fs::create_directory(at + "/inner");
  }
  fs::create_directory(deep + "/d");
  fs::create_directory(deep + "/d/" + unit);
  std::vector<std::string> found = MUST(findScopeGroups(dir.str(), unit));
  std::ranges::sort(found);
  std::vector<std::string> expected = {dir.str() + "/" + unit, dir.str() + "/d/" + unit, deep + "/" + unit};
  std::ranges::sort(expected);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(MUST(findScopeGroups(dir.join("missing"), unit)), std::vector<std::string>{});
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
