/*
 * Checks the parser for /proc/<pid>/stat lines on made-up input, then the readers built for live
 * processes on this test process itself. The live values are compared with what the system calls
 * report and with a separate split of the same file.
 */
#include "base/proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "testkit/testkit.h"

namespace {

TEST(ProcStat, ParsesTheFieldsPastAnyName) {
  // From the session (field 6) to the start time (22) and two more.
  const std::string tail = " 5 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 987654321 1000 100";
  struct Case {
    std::string name;
    std::string line;
    std::optional<base::ProcStat> want;
  };
  // The name may hold anything, so the fields start after the last ')'. In "42 (a) Z 1 1) R 7 9"
  // that gives state R, parent 7 and group 9; stopping at the first ')' would give Z, 1 and 1.
  const Case cases[] = {
      {"plain", "42 (sleep) S 7 42" + tail, base::ProcStat{'S', 7, 42, 987654321}},
      {"a name with ') Z 1 1'", "42 (a) Z 1 1) R 7 9" + tail, base::ProcStat{'R', 7, 9, 987654321}},
      {"a name with spaces and newline", "42 (x y\n) Z 0 0" + tail, base::ProcStat{'Z', 0, 0, 987654321}},
      {"cut before the start time", "42 (sleep) S 7 42 42 0 0 0 0", std::nullopt},
      {"no name", "42 sleep S 7 42" + tail, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = base::parseProcStat(c.line);
    // Fatal, so that the fields below are read only when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->state, c.want->state) << c.name;
    EXPECT_EQ(got->parent, c.want->parent) << c.name;
    EXPECT_EQ(got->group, c.want->group) << c.name;
    EXPECT_EQ(got->started, c.want->started) << c.name;
  }
}

TEST(ProcStat, ReadsThisProcessAndItsParentsChildren) {
  const auto self = base::readProcStat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  // Field 22 as a plain split gives it (this program's name has no blank).
  const std::string line = testkit::readFile("/proc/self/stat");
  std::istringstream fields(line);
  std::string field;
  // Each read overwrites the last, so after 22 of them field holds the start time.
  for (int i = 0; i < 22; ++i) fields >> field;
  EXPECT_EQ(std::to_string(self->started), field);
  // This process is alive during the scan, so its parent's children must include it.
  const auto siblings = base::childrenOf(AT_FDCWD, ::getppid());
  EXPECT_NE(std::find(siblings.begin(), siblings.end(), ::getpid()), siblings.end());
}

}  // namespace
