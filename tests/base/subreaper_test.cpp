#include "base/subreaper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testkit/confine.h"
#include "testkit/fork_storm.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace {

// What a subreaper (a child of this test) said about ending its
// descendants: "complete", or "left" and the pids it named.
struct Ended {
  std::string outcome;
  std::vector<pid_t> left;
};

// Forks a subreaper that runs start (which starts processes and returns
// once they run), then, with kill refused when refuseKill, ends its
// descendants within bound.
Ended endInASubreaper(const std::function<void()>& start, bool refuseKill, std::chrono::milliseconds bound) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe", {}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(97);
    const base::ChildScan scan;
    start();
    if (refuseKill && !testkit::refuseSystemCall(SYS_kill, EPERM)) ::_exit(98);
    const base::EndedDescendants ended = base::endDescendants(scan, bound);
    std::string said = ended.complete ? "complete" : "left";
    for (pid_t left : ended.left) said += " " + std::to_string(left);
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  Ended ended{said.substr(0, said.find(' ')), {}};
  if (said.find(' ') != std::string::npos) ended.left = base::parsePidList(said.substr(said.find(' ')));
  return ended;
}

// Starts argv as a child of this process and returns once ready exists.
void startAndAwait(const std::vector<std::string>& argv, const std::string& ready) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  testkit::eventually([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(60));
}

// A fork storm (testkit/fork_storm.h), whose chains grow back at the bottom
// as fast as their tops die: stopped whole before the kill, none of it is
// left when the call returns, whether the command that started it is still
// there or not.
TEST(Subreaper, AForkStormEndsWithinOneCall) {
  for (const std::string end : {"exit", "stay"}) {
    testkit::TempDir dir;
    const std::string token = "qs-storm-" + std::to_string(::getpid()) + "-" + end;
    const std::string ready = dir.join("ready");
    const Ended ended = endInASubreaper(
        [&] { startAndAwait(testkit::forkStormCommand(QS_FORK_STORM_PATH, token, 8, 32, 60, ready, end), ready); },
        false, base::kEndDescendantsBound);
    EXPECT_TRUE(std::filesystem::exists(ready)) << end << ": the storm never filled its chains";
    EXPECT_EQ(ended.outcome, "complete") << end;
    EXPECT_EQ(testkit::processesWithCommandLine(token), std::vector<pid_t>{}) << end;
    for (pid_t left : testkit::processesWithCommandLine(token)) ::kill(left, SIGKILL);
  }
}

// A descendant the subreaper may not signal is named once the bound ran
// out, not taken for ended.
TEST(Subreaper, WhatCannotBeSignalledIsNamedAtTheBound) {
  testkit::TempDir dir;
  const std::string token = "qs-unsignalled-" + std::to_string(::getpid());
  const std::string ready = dir.join("ready");
  const Ended ended = endInASubreaper(
      [&] {
        startAndAwait({"/bin/sh", "-c",
                       "(setsid /bin/sh -c 'touch \"$1\"; while :; do sleep 1; done' " + token + " " + ready + " &)"},
                      ready);
      },
      true, std::chrono::milliseconds(300));
  const std::vector<pid_t> alive = testkit::processesWithCommandLine(token);
  EXPECT_EQ(ended.outcome, "left");
  EXPECT_EQ(ended.left, alive);
  EXPECT_EQ(alive.size(), 1u);
  for (pid_t left : alive) ::kill(left, SIGKILL);
}

// A pass that outlasts the bound gives up midway, as a wide tree takes
// longer to walk than the bound allows: past a bound of zero the flat tree
// is not walked whole, and none of what the subreaper reached is left
// stopped behind it.
TEST(Subreaper, TheBoundIsKeptWithinAPass) {
  constexpr size_t kWidth = 300;
  const std::string token = "qs-flat-" + std::to_string(::getpid());
  // The tree reads this pipe, and ends once its last writer is gone.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const Ended ended = endInASubreaper(
      [&] {
        ::close(hold[1]);
        for (size_t i = 0; i < kWidth; ++i) {
          if (::fork() == 0) {
            ::dup2(hold[0], 0);
            ::execl("/bin/sh", "sh", "-c", "read line", token.c_str(), nullptr);
            ::_exit(127);
          }
        }
        testkit::eventually([&] { return testkit::processesWithCommandLine(token).size() == kWidth; });
      },
      false, std::chrono::milliseconds(0));
  const std::vector<pid_t> alive = testkit::processesWithCommandLine(token);
  EXPECT_EQ(ended.outcome, "left");
  EXPECT_FALSE(alive.empty()) << "the pass went on past its bound";
  for (pid_t pid : alive) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    EXPECT_TRUE(paren == std::string::npos || line.compare(paren, 3, ") T") != 0) << pid << " left stopped";
  }
  ::close(hold[1]);
  ::close(hold[0]);
  for (pid_t pid : alive) ::kill(pid, SIGKILL);
}

// The list of children as the kernel writes it, and what a hostile or
// damaged one may hold: a run of digits that no pid can be must neither
// overflow nor name a process.
TEST(Subreaper, AChildrenListIsReadUpToTheLargestPid) {
  struct Case {
    std::string text;
    std::vector<pid_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {"12 345 6789 \n", {12, 345, 6789}},
      {"4194304 4194305", {4194304}},
      {"0 7", {7}},
      {std::string(19, '9') + " 8", {8}},
      {"5 " + std::string(4000, '1'), {5}},
      {"99999999999999999999999999 3", {3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::parsePidList(c.text), c.want) << c.text.substr(0, 40);
  }
}

}  // namespace
