/*
 * Checks the search for processes by entries in their environment, first on raw environment blocks
 * and then on real children. Each live test starts a child with a mark, looks for it, ends it and
 * looks again. The marks contain this process's pid, so that test processes running side by side
 * do not find each other's children.
 */
#include "base/process_environment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "testkit/background.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace {

using namespace std::string_literals;

TEST(ProcessEnvironment, HoldsEveryEntryExactly) {
  struct Case {
    const char* name;
    std::string environ;
    std::vector<std::string> entries;
    bool want;
  };
  // The s suffix keeps the embedded NULs; a plain literal converted to std::string would stop at
  // the first. An entry must equal the whole text between two NULs, so "MARK=x" is found neither
  // in "MARK=xy" nor in "OTHER=MARK=x".
  const Case cases[] = {
      {"both among others", "A=1\0MARK=x\0B=2\0RUN=y\0"s, {"MARK=x", "RUN=y"}, true},
      {"last without its NUL", "A=1\0MARK=x"s, {"MARK=x"}, true},
      {"one missing", "MARK=x\0"s, {"MARK=x", "RUN=y"}, false},
      {"a longer value", "MARK=xy\0"s, {"MARK=x"}, false},
      {"a prefix of the entry", "MARK=\0"s, {"MARK=x"}, false},
      {"inside another entry", "OTHER=MARK=x\0"s, {"MARK=x"}, false},
      {"empty", ""s, {"MARK=x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::environmentHolds(c.environ, c.entries), c.want) << c.name;
}

// A real child carrying the mark is found while it runs, and not once it
// was killed and reaped.
TEST(ProcessEnvironment, FindsTheLiveProcessesCarryingTheMark) {
  const std::vector<std::string> mark = {"QS_PROCESS_MARK=" + std::to_string(::getpid())};
  // The optional lets the test end the child midway with reset().
  std::optional<testkit::BackgroundProcess> marked;
  marked.emplace(std::vector<std::string>{"/bin/sleep", "600"}, std::vector<std::string>{mark[0], "PATH=/bin"});
  testkit::BackgroundProcess unmarked({"/bin/sleep", "600"}, {"QS_PROCESS_MARK=other"});
  // Comparing the whole list also shows that the child with another value is left out, and so is
  // this process, which holds the mark only in a local variable and not in its environment.
  EXPECT_EQ(base::processesWithEnvironment(mark), std::vector<pid_t>{marked->pid()});
  marked.reset();
  EXPECT_EQ(base::processesWithEnvironment(mark), std::vector<pid_t>{});
}

// A process whose leading thread ended while another of its threads runs
// is alive, and its mark is still found (its other threads show it); once
// it is killed it is neither.
TEST(ProcessEnvironment, AProcessWhoseLeadingThreadEndedIsStillFound) {
  const std::vector<std::string> mark = {"QS_PROCESS_MARK=leader-" + std::to_string(::getpid())};
  // pthread_exit called on the main thread ends that thread alone; the process lives on through
  // the one that sleeps.
  const std::string script =
      "import ctypes, threading, time\n"
      "threading.Thread(target=lambda: time.sleep(600)).start()\n"
      "ctypes.CDLL(None).pthread_exit(None)\n";
  std::optional<testkit::BackgroundProcess> ghost;
  ghost.emplace(std::vector<std::string>{"/usr/bin/python3", "-c", script}, std::vector<std::string>{mark[0]});
  const pid_t pid = ghost->pid();
  const auto leaderState = [&] {
    const std::string stat = testkit::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter stands two places after the last ')', as the name before it may contain one
    // too. '?' marks a line too short to hold it.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  // Python needs time to reach pthread_exit, so wait until the leading thread shows as a zombie;
  // checking earlier would only test an ordinary process.
  ASSERT_TRUE(testkit::eventually([&] { return leaderState() == 'Z'; }, std::chrono::seconds(20)));
  // A 'Z' in the process's own stat is therefore not enough to call it ended.
  EXPECT_FALSE(base::processEnded(pid));
  EXPECT_EQ(base::processesWithEnvironment(mark), std::vector<pid_t>{pid});
  ghost.reset();
  EXPECT_TRUE(base::processEnded(pid));
  EXPECT_EQ(base::processesWithEnvironment(mark), std::vector<pid_t>{});
}

}  // namespace
