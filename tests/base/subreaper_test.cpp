#include "base/subreaper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
