// Run groups on the machine's real cgroup v2 hierarchy; skipped where this
// process can make no group there (no cgroup2 mount, no delegation).
#include "base/run_cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// The place, or why no group can be made here.
Result<RunGroupPlace> usablePlace() {
  auto place = TRY(findRunGroupPlace());
  auto probe = TRY(RunGroup::create(place, testkit::uniqueTestName("probe")));
  TRY(probe.end());
  return place;
}

#define PLACE_OR_SKIP(place)                                                                     \
  auto place##Found = usablePlace();                                                             \
  if (!place##Found) GTEST_SKIP() << "no control group can be made: " << place##Found.error().text(); \
  const RunGroupPlace place = *place##Found

// A shell run in the group (dirFd) that exits once its script has; reaped.
void runShellIn(int dirFd, const std::string& script) {
  SpawnSettings settings;
  settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
  settings.cgroup = dirFd;
  const pid_t pid = MUST(spawnChild("/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, settings));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0) << script;
}

// The pid a process wrote, one line, once the line is complete.
pid_t waitForPid(const std::string& file) {
  std::string text;
  EXPECT_TRUE(testkit::eventually([&] {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
    return text.ends_with('\n');
  })) << file;
  return text.empty() ? 0 : std::stoi(text);
}


bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::ranges::find(pids, pid) != pids.end(); }

TEST(RunCgroup, FindsAPlaceOnTheCgroup2Mount) {
  auto place = findRunGroupPlace();
  if (!place) GTEST_SKIP() << place.error().text();
  std::ifstream mounts("/proc/self/mountinfo");
  bool onCgroup2 = false;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    const bool cgroup2 = line.find(" - cgroup2 ") != std::string::npos;
    if (cgroup2 && place->dir.starts_with(point + "/")) onCgroup2 = true;
  }
  EXPECT_TRUE(onCgroup2) << place->dir;
  EXPECT_TRUE(place->dir.ends_with("/quarnel-sabrel")) << place->dir;
}

// A run's group is named by its execution and worktree; ids that cannot
// name a group together still give one valid name of their own.
TEST(RunCgroup, EveryRunGetsAValidNameOfItsOwn) {
  const std::string uuid = "3f2b9c1e-8d4a-4f7e-9a0b-1c2d3e4f5a6b";
  EXPECT_EQ(runGroupName("execution-1", uuid), "execution-1." + uuid);
  EXPECT_EQ(runGroupName("execution-1", ""), "execution-1");
  const std::pair<std::string, std::string> digested[] = {
      {std::string(92, 'e'), uuid}, {"urn:exec:1", uuid}, {"cgroup.kill", uuid}, {"", ""}, {"a/b", uuid}};
  std::set<std::string> names;
  for (const auto& [execution, worktree] : digested) {
    const std::string name = runGroupName(execution, worktree);
    EXPECT_TRUE(validateRunGroupName(name).has_value()) << execution << ": " << name;
    EXPECT_TRUE(name.starts_with("run-")) << execution << ": " << name;
    EXPECT_EQ(runGroupName(execution, worktree), name) << execution;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(digested));
  EXPECT_NE(runGroupName("urn:exec:1", uuid), runGroupName("urn:exec:1", "another"));
}

TEST(RunCgroup, NamesAreCheckedBeforeAnyPathIsMade) {
  for (std::string_view bad : {"", ".", "..", "../x", "a/b", "/abs", "cgroup.procs", "a b", "x\n", "é"}) {
    EXPECT_FALSE(validateRunGroupName(bad).has_value()) << bad;
    // Nothing is made under such a name, so nothing is ended either.
    EXPECT_FALSE(MUST(endRunGroup(bad)).existed) << bad;
    EXPECT_EQ(MUST(runGroupProcesses(bad)), std::vector<pid_t>{}) << bad;
  }
  EXPECT_FALSE(validateRunGroupName(std::string(129, 'a')).has_value());
  for (std::string_view good : {"3f2b9c1e-8d4a-4f7e-9a0b-1c2d3e4f5a6b", "execution-1", "a.b_c"}) {
    EXPECT_TRUE(validateRunGroupName(good).has_value()) << good;
  }
}

// The child joins before its program runs: the program's own view of its
// group is the run's, and ending the group kills it.
TEST(RunCgroup, AChildSpawnedIntoTheGroupIsEndedWithItAndTheGroupRemoved) {
  PLACE_OR_SKIP(place);
  const std::string name = testkit::uniqueTestName("spawn");
  auto group = MUST(RunGroup::create(place, name));
  EXPECT_EQ(group.procsFile(), place.dir + "/" + name + "/cgroup.procs");
  EXPECT_EQ(testkit::readFile(group.path() + "/cgroup.max.depth"), "8\n");
  EXPECT_EQ(testkit::readFile(group.path() + "/cgroup.max.descendants"), "256\n");
  SpawnSettings settings;
  settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
  settings.cgroup = group.dirFd();
  const pid_t pid = MUST(spawnChild("/bin/sleep", {"sleep", "1000"}, {}, settings));
  EXPECT_EQ(MUST(group.processes()), std::vector<pid_t>{pid});
  const std::string cgroupLine = testkit::readFile("/proc/" + std::to_string(pid) + "/cgroup");
  EXPECT_NE(cgroupLine.find("0::"), std::string::npos);
  EXPECT_NE(cgroupLine.find("/quarnel-sabrel/" + name + "\n"), std::string::npos) << cgroupLine;

  const GroupEnd end = MUST(group.end());
  EXPECT_TRUE(end.existed);
  EXPECT_EQ(end.processes, std::vector<pid_t>{pid});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(group.path()));
}

TEST(RunCgroup, AChildThatCannotJoinDoesNotStart) {
  testkit::TempDir notAGroup;
  const int dir = ::open(notAGroup.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  SpawnSettings settings;
  settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
  settings.cgroup = dir;
  auto started = spawnChild("/bin/true", {"true"}, {}, settings);
  ::close(dir);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "fork/exec /bin/true: no such file or directory");
}

// What sheds the environment marks or leaves the process group and session
// is still in the group, and ended with it.
TEST(RunCgroup, ProcessesThatEscapeTheMarksAreEndedThroughTheGroup) {
  PLACE_OR_SKIP(place);
  struct Case {
    std::string name, script;
  } cases[] = {
      {"double fork into a new session", "setsid sh -c 'sleep 1000 & echo $! > PID.tmp; mv PID.tmp PID' &"},
      {"a fresh environment", "env -i /bin/sleep 1000 & echo $! > PID.tmp; mv PID.tmp PID"},
      {"non-dumpable", std::string(QS_NONDUMPABLE_CHILD) + " PID &"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    const std::string pidFile = dir.join("PID");
    std::string script = c.script;
    for (size_t at = 0; (at = script.find("PID", at)) != std::string::npos; at += pidFile.size()) {
      script.replace(at, 3, pidFile);
    }
    auto group = MUST(RunGroup::create(place, testkit::uniqueTestName("escape")));
    runShellIn(group.dirFd(), script);
    const pid_t escaped = waitForPid(pidFile);
    ASSERT_GT(escaped, 0) << c.name;
    EXPECT_TRUE(contains(MUST(group.processes()), escaped)) << c.name;
    const auto end = group.end();
    ASSERT_TRUE(end.has_value()) << c.name << ": " << end.error().text();
    EXPECT_TRUE(contains(end->processes, escaped)) << c.name;
    EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(escaped); })) << c.name;
    EXPECT_FALSE(fs::exists(group.path())) << c.name;
  }
}

// An owner that returns early ends and removes its group.
TEST(RunCgroup, ADroppedGroupIsEndedAndRemoved) {
  PLACE_OR_SKIP(place);
  testkit::TempDir dir;
  std::string path;
  {
    auto group = MUST(RunGroup::create(place, testkit::uniqueTestName("dropped")));
    path = group.path();
    runShellIn(group.dirFd(), "sleep 1000 & echo $! > " + dir.join("pid.tmp") + "; mv " + dir.join("pid.tmp") + " " +
                                  dir.join("pid"));
  }
  EXPECT_FALSE(fs::exists(path));
  const pid_t pid = waitForPid(dir.join("pid"));
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(pid); }));
}

TEST(RunCgroup, ANameAlreadyTakenIsAnErrorAndLeavesTheOtherAlone) {
  PLACE_OR_SKIP(place);
  const std::string name = testkit::uniqueTestName("taken");
  auto first = MUST(RunGroup::create(place, name));
  auto second = RunGroup::create(place, name);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "control group " + place.dir + "/" + name + " is already taken");
  EXPECT_TRUE(fs::is_directory(first.path()));
  EXPECT_TRUE(MUST(first.end()).existed);
}

// A run cannot make more groups under its own than the limits allow.
TEST(RunCgroup, TheGroupLimitsItsDescendants) {
  PLACE_OR_SKIP(place);
  auto group = MUST(RunGroup::create(place, testkit::uniqueTestName("limits")));
  std::string nested = group.path();
  for (int depth = 1; depth <= kRunGroupMaxDepth; ++depth) {
    nested += "/d";
    ASSERT_EQ(::mkdir(nested.c_str(), 0755), 0) << depth << ": " << errno;
  }
  EXPECT_NE(::mkdir((nested + "/d").c_str(), 0755), 0);
  EXPECT_EQ(errno, EAGAIN);
  for (int i = kRunGroupMaxDepth; i < kRunGroupMaxDescendants; ++i) {
    const std::string child = group.path() + "/c" + std::to_string(i);
    ASSERT_EQ(::mkdir(child.c_str(), 0755), 0) << i << ": " << errno;
  }
  EXPECT_NE(::mkdir((group.path() + "/one-too-many").c_str(), 0755), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(MUST(group.end()).existed);
  EXPECT_FALSE(fs::exists(group.path()));
}

// What a serve killed outright left: a group with no owner, whose agent
// lives on (orphaned) after the process that started it exited.
TEST(RunCgroup, EndRunGroupEndsAGroupAKilledServeLeft) {
  PLACE_OR_SKIP(place);
  const std::string name = testkit::uniqueTestName("left");
  const std::string path = place.dir + "/" + name;
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  testkit::TempDir dir;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    runShellIn(fd, "setsid sleep 1000 & echo $! > " + dir.join("pid.tmp") + "; mv " + dir.join("pid.tmp") + " " +
                       dir.join("pid"));
    ::close(fd);
  }
  const pid_t orphan = waitForPid(dir.join("pid"));
  const auto end = endRunGroup(name);
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_TRUE(end->existed);
  EXPECT_TRUE(contains(end->processes, orphan));
  EXPECT_TRUE(testkit::eventually([&] { return testkit::processEnded(orphan); }));
  EXPECT_FALSE(fs::exists(path));
  // Once more: nothing is there.
  EXPECT_FALSE(MUST(endRunGroup(name)).existed);
}

// A start removes the empty groups of runs that are over, but not one that
// is in flight, holds processes or is too young to tell.
TEST(RunCgroup, ASweepRemovesOnlyOldEmptyGroupsOfRunsNotInFlight) {
  PLACE_OR_SKIP(shared);
  const RunGroupPlace place{shared.dir + "-" + testkit::uniqueTestName("sweep")};
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)endRunGroupAt(dir); }
  } cleanup{place.dir};
  auto spare = MUST(RunGroup::create(place, "spare"));
  auto inFlight = MUST(RunGroup::create(place, "in-flight"));
  auto busy = MUST(RunGroup::create(place, "busy"));
  SpawnSettings settings;
  settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
  settings.cgroup = busy.dirFd();
  const pid_t pid = MUST(spawnChild("/bin/sleep", {"sleep", "1000"}, {}, settings));

  EXPECT_EQ(MUST(removeSpareRunGroups(place, {"in-flight"}, std::chrono::hours(1))), std::vector<std::string>{});
  EXPECT_EQ(MUST(removeSpareRunGroups(place, {"in-flight"}, 0s)), std::vector<std::string>{"spare"});
  EXPECT_FALSE(fs::exists(spare.path()));
  EXPECT_TRUE(fs::exists(inFlight.path()));
  EXPECT_TRUE(fs::exists(busy.path()));
  EXPECT_EQ(MUST(busy.end()).processes, std::vector<pid_t>{pid});
  ::waitpid(pid, nullptr, 0);
  // Gone already: ending it finds nothing.
  EXPECT_FALSE(MUST(spare.end()).existed);
}

// A run can make its group's child threaded, whose cgroup.procs then
// refuses to be read: the group is ended and removed all the same, and its
// processes are still listed for the clean-up.
TEST(RunCgroup, AThreadedChildGroupDoesNotKeepTheGroupAlive) {
  PLACE_OR_SKIP(place);
  const std::string name = testkit::uniqueTestName("threaded");
  auto group = MUST(RunGroup::create(place, name));
  SpawnSettings settings;
  settings.stdio = {-1, STDERR_FILENO, STDERR_FILENO};
  settings.cgroup = group.dirFd();
  const pid_t pid = MUST(spawnChild("/bin/sleep", {"sleep", "1000"}, {}, settings));
  ASSERT_EQ(::mkdir((group.path() + "/x").c_str(), 0755), 0);
  {
    std::ofstream type(group.path() + "/x/cgroup.type");
    type << "threaded";
  }
  if (testkit::readFile(group.path() + "/x/cgroup.type") != "threaded\n") GTEST_SKIP() << "no threaded groups here";
  EXPECT_EQ(MUST(runGroupProcesses(name)), std::vector<pid_t>{pid});
  const GroupEnd end = MUST(endRunGroup(name));
  EXPECT_TRUE(end.existed);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(place.dir + "/" + name));
}

}  // namespace
}  // namespace base
