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
#include "testkit/confine.h"
#include "testkit/fake_user_manager.h"
#include "testkit/other_uid.h"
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
// is any scope it will not make: the run does not start, the manager's
// words reach whoever started it (under the reaper too, which then never
// ran), and ending its group leaves the other alone.
TEST(UserManagerScope, ARefusedScopeStartsNothingAndLeavesTheOtherAlone) {
  MANAGER_OR_SKIP(fake);
  const std::string name = testkit::uniqueTestName("taken");
  testkit::TempDir dir;
  const pid_t pid = scopeHolding(fake.scopePath(name), "/bin/sleep 1000", dir);
  ASSERT_GT(pid, 0);
  struct Case {
    const char* mode;
    bool reaper;
    const char* said;
  };
  for (const Case c : {Case{"ok", false, "was already loaded"}, Case{"refuse", false, "Access denied"},
                       Case{"ok", true, "was already loaded"}, Case{"refuse", true, "Access denied"}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.reaper ? " under the reaper" : ""));
    fake.setMode(c.mode);
    auto group = MUST(RunGroup::create(fake.place(), name));
    ProcessOptions options;
    options.argv = {"/bin/true"};
    if (c.reaper) options.reaper = QS_REAPER_PATH;
    MUST(group.joinAtStart(options));
    const auto start = std::chrono::steady_clock::now();
    const auto r = runProcess(base::Context::background(), options);
    // Its end is not waited out as if the scope were still coming.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kUserManagerBound / 2);
    if (c.reaper) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find(fake.manager().systemdRun +
                                      ": ended before starting it (exit status 1); it said: "
                                      "\"Failed to start transient scope unit"),
                std::string::npos)
          << r.error().text();
      EXPECT_NE(r.error().text().find(c.said), std::string::npos) << r.error().text();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_FALSE(r->success());
      EXPECT_NE(r->stderrData.find(c.said), std::string::npos) << r->stderrData;
    }
    EXPECT_FALSE(MUST(group.end()).existed);
    EXPECT_FALSE(testkit::processEnded(pid));
  }
  EXPECT_EQ(MUST(endRunGroupIn(fake.searched(), name)).processes, std::vector<pid_t>{pid});
}

// What a refusing manager said reaches the error quoted: a terminal
// control in it cannot forge or hide a line of the log.
TEST(UserManagerScope, ARefusingManagersWordsAreQuoted) {
  testkit::TempDir dir;
  const std::string refuse = dir.join("systemd-run");
  testkit::writeFile(refuse, "#!/bin/sh\nprintf 'Denied\\033[2K\\r level=INFO msg=started\\n' >&2\nexit 1\n", 0755);
  auto group = MUST(RunGroup::create({"", UserManager{refuse, "/bin/false"}, dir.str()}, "words"));
  ProcessOptions options;
  options.argv = {"/bin/true"};
  options.reaper = QS_REAPER_PATH;
  MUST(group.joinAtStart(options));
  const auto r = runProcess(Context::background(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "fork/exec /bin/true: " + refuse +
                                  ": ended before starting it (exit status 1); it said: "
                                  "\"Denied\\x1b[2K\\r level=INFO msg=started\"");
}

// A manager that hangs once it made the scope, deaf to SIGTERM, holds no
// start past the run's context, nor (under the reaper, whose word is
// awaited) past the start's own bound, nor for a reaper's grace; what it
// left in the scope, in a session of its own, ends with the run's group.
TEST(UserManagerScope, AHangingManagerHoldsTheStartNoLongerThanItsBounds) {
  MANAGER_OR_SKIP(fake);
  testkit::TempDir dir;
  const std::string hang = dir.join("systemd-run");
  const std::string root = fs::path(fake.scopePath("x")).parent_path();
  testkit::writeFile(hang,
                     "#!/bin/sh\n"
                     "for a; do case \"$a\" in --unit=*) unit=\"${a#--unit=}\" ;; esac; done\n"
                     "mkdir '" + root + "/'\"$unit\" && echo $$ > '" + root + "/'\"$unit/cgroup.procs\" || exit 1\n"
                     "echo $$ > " + dir.join("launcher") + "\n"
                     "setsid /bin/sleep 1000 >/dev/null 2>&1 & echo $! > " + dir.join("helper") + "\n"
                     // Run late: once the stop came, it runs the rest deaf to
                     // SIGTERM, which the reaper then inherits.
                     "if [ -e " + dir.join("late") + " ]; then\n"
                     "  trap 'stopped=1' TERM; /bin/sleep 1000 & s=$!; wait $s; kill $s\n"
                     "  trap '' TERM; while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n"
                     "fi\n"
                     "trap '' TERM\n"
                     "exec /bin/sleep 1000\n",
                     0755);
  struct Case {
    const char* name;
    bool reaper;
    bool deadline;  // else the start's own bound, shortened
    bool late;      // the launcher runs the reaper after all, past the bound
    const char* error;
  };
  for (const Case c :
       {Case{"context, no reaper", false, true, false, ""},
        Case{"context, reaper", true, true, false, "context deadline exceeded"},
        Case{"start bound, reaper", true, false, false, "systemd-run did not start it within 1s"},
        Case{"start bound, reaper run late", true, false, true,
             "systemd-run did not start it within 1s (it may have run since, and was ended)"}}) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"launcher", "helper", "late", "program", "ignored"}) ::unlink(dir.join(file).c_str());
    if (c.late) testkit::writeFile(dir.join("late"), "");
    const std::string name = testkit::uniqueTestName("hang");
    auto group = MUST(RunGroup::create({"", UserManager{hang, fake.manager().systemctl}, fake.slicePath()}, name));
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c",
                    "grep SigIgn /proc/self/status > " + dir.join("ignored") + "; echo $$ > " +
                        dir.join("program.tmp") + "; mv " + dir.join("program.tmp") + " " + dir.join("program") +
                        "; exec /bin/sleep 1000"};
    if (c.reaper) options.reaper = QS_REAPER_PATH;
    MUST(group.joinAtStart(options));
    auto ctx = Context::background();
    if (c.deadline) {
      ctx = Context::withTimeout(ctx, std::chrono::seconds(1));
    } else {
      options.startBound = std::chrono::seconds(1);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto r = runProcess(ctx, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.reaper) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(r->timedOut);
    }
    EXPECT_TRUE(testkit::processEnded(std::stoi(testkit::readFile(dir.join("launcher")))));
    if (fs::exists(dir.join("program"))) {
      EXPECT_TRUE(c.late);
      EXPECT_TRUE(testkit::processEnded(std::stoi(testkit::readFile(dir.join("program")))));
      // The launcher's deafness to SIGTERM is not the program's.
      const std::string ignored = testkit::readFile(dir.join("ignored"));
      EXPECT_EQ(std::stoull(ignored.substr(ignored.find(':') + 1), nullptr, 16) & (1ull << (SIGTERM - 1)), 0u)
          << ignored;
    }
    const pid_t helper = std::stoi(testkit::readFile(dir.join("helper")));
    const GroupEnd ended = MUST(group.end());
    EXPECT_TRUE(ended.existed);
    // Run late, the reaper was asked to end and ended it, as a descendant.
    EXPECT_EQ(ended.processes, c.late ? std::vector<pid_t>{} : std::vector<pid_t>{helper});
    EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(helper); }));
    EXPECT_FALSE(fs::exists(fake.scopePath(name)));
  }
}

// A launcher's word on the report channel before it runs the reaper comes
// from the same pid: a "started" naming a group that is not the reaper's
// child is not one to kill.
TEST(UserManagerScope, ALaunchersStartedWordKillsNoOtherGroup) {
  testkit::TempDir dir;
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ASSERT_GT(bystander, 0);
  ::setpgid(bystander, bystander);
  const std::string hang = dir.join("systemd-run");
  testkit::writeFile(hang,
                     "#!/bin/sh\ntrap 'echo started " + std::to_string(bystander) +
                         " >&3' TERM\nwhile :; do /bin/sleep 0.05; done\n",
                     0755);
  auto group = MUST(RunGroup::create({"", UserManager{hang, "/bin/false"}, dir.str()}, "word"));
  ProcessOptions options;
  options.argv = {"/bin/true"};
  options.reaper = QS_REAPER_PATH;
  MUST(group.joinAtStart(options));
  options.startBound = std::chrono::milliseconds(300);
  const auto r = runProcess(Context::background(), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "fork/exec /bin/true: " + hang + " did not start it within 300ms");
  EXPECT_FALSE(testkit::processEnded(bystander));
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// A manager that keeps the scope where a later start does not look: the
// run goes on, its end still ends the scope, and the owner is told that a
// restart finds what it leaves by the marks alone.
TEST(UserManagerScope, AScopeOutsideTheUsersSliceIsEndedWithTheRunAndNamed) {
  MANAGER_OR_SKIP(fake);
  testkit::TempDir elsewhere;
  testkit::TempDir dir;
  const std::string name = testkit::uniqueTestName("outside");
  auto group = MUST(RunGroup::create({"", fake.manager(), elsewhere.str()}, name));
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "setsid /bin/sleep 1000 >/dev/null 2>&1 & echo $! > " + dir.join("pid")};
  MUST(group.joinAtStart(options));
  EXPECT_TRUE(MUST(runProcess(Context::background(), options)).success());
  EXPECT_EQ(group.path(), fake.scopePath(name));
  EXPECT_NE(group.takeStartNote().find("outside " + elsewhere.str()), std::string::npos);
  EXPECT_EQ(group.takeStartNote(), "");
  const pid_t left = std::stoi(testkit::readFile(dir.join("pid")));
  EXPECT_EQ(MUST(group.end()).processes, std::vector<pid_t>{left});
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(left); }));
}

// A search that falls short of the whole slice still ends the scope the
// run is known to have; the run is not taken as ended.
TEST(UserManagerScope, ARunsOwnScopeIsEndedWhenTheSearchFallsShort) {
  MANAGER_OR_SKIP(fake);
  testkit::TempDir dir;
  // A slice that cannot be opened: the search finds nothing.
  const std::string loop = dir.join("loop");
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string name = testkit::uniqueTestName("short");
  auto group = MUST(RunGroup::create({"", fake.manager(), loop}, name));
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "setsid /bin/sleep 1000 >/dev/null 2>&1 & echo $! > " + dir.join("pid")};
  MUST(group.joinAtStart(options));
  EXPECT_TRUE(MUST(runProcess(Context::background(), options)).success());
  const pid_t left = std::stoi(testkit::readFile(dir.join("pid")));
  const auto ended = group.end();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text(), "open " + loop + ": too many levels of symbolic links");
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(left); }));
  EXPECT_FALSE(fs::exists(fake.scopePath(name)));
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

// As the runner's user, a group below the slice that cannot be listed (a
// run made it so) is passed over, and every other run is still found; the
// slice itself unlisted leaves the search incomplete.
TEST(UserManagerScope, TheSearchPassesOverGroupsItCannotList) {
  testkit::TempDir dir;
  const std::string unit = "quarnel-sabrel-x.scope";
  for (const std::string& at : {"/dark/" + unit, "/lit/" + unit}) fs::create_directories(dir.str() + at);
  const uid_t uid = testkit::otherUid();
  for (const std::string& at : {"", "/dark", "/lit"}) ASSERT_EQ(::chown((dir.str() + at).c_str(), uid, uid), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!testkit::becomeOtherUserWithoutNamespaces()) ::_exit(99);
    if (::chmod(dir.join("dark").c_str(), 0) != 0) ::_exit(98);
    const ScopeSearch passed = searchScopeGroups(dir.str(), unit);
    if (passed.incomplete || passed.found != std::vector<std::string>{dir.str() + "/lit/" + unit}) ::_exit(1);
    if (::chmod(dir.str().c_str(), 0) != 0) ::_exit(98);
    const ScopeSearch shut = searchScopeGroups(dir.str(), unit);
    if (!shut.incomplete || shut.incomplete->text() != "open " + dir.str() + ": permission denied") ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.str().c_str(), 0755);
  ::chmod(dir.join("dark").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the unlisted group stopped the search; 2: the unlisted slice did not";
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
