/*
 * Checks how patterns declared as constants match, and that their compiled form is shared. The
 * table covers anchors with and without multi-line mode; the thread test asks one pattern for its
 * regex from several threads at once.
 */
#include "base/pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// constinit demands constant initialization, so these objects are ready before any dynamic
// initializer runs.
constinit const base::Pattern kAnchored{"^[a-z]+$"};
constinit const base::Pattern kAnywhere{"(?i)secret"};
constinit const base::Pattern kEachLine{"(?m)^name = (\\w+)$"};

TEST(Pattern, AnchorsAtTheWholeValueUnlessMultiLine) {
  struct Case {
    const char* name;
    const base::Pattern& pattern;
    std::string value;
    bool matches;
  };
  // Without (?m), "$" means the very end of the value, so "abc\n" must not match.
  const Case cases[] = {
      {"whole value", kAnchored, "abc", true},
      {"final line break", kAnchored, "abc\n", false},
      {"leading line break", kAnchored, "\nabc", false},
      {"empty", kAnchored, "", false},
      {"unanchored inside", kAnywhere, "a SeCrEt here", true},
      {"unanchored absent", kAnywhere, "secre", false},
      {"multi-line second line", kEachLine, "[x]\nname = y\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pattern.matches(c.value), c.matches) << c.name;
}

TEST(Pattern, CompilesOnceForEveryThread) {
  // Sized up front, so the slots never move while each thread writes to its own.
  std::vector<const re2::RE2*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &kEachLine.regex(); });
  for (auto& t : threads) t.join();
  // Equal addresses show that the threads got one and the same compiled object.
  for (const re2::RE2* re : seen) EXPECT_EQ(re, seen.front());
  std::string name;
  EXPECT_TRUE(re2::RE2::PartialMatch("[x]\nname = y\n", *seen.front(), &name));
  EXPECT_EQ(name, "y");
}

}  // namespace
