/*
 * Checks which version strings are accepted and how the version line picks its commit and build
 * time.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace {

TEST(Version, SoftwareVersionAcceptsOnlySafeTokens) {
  struct Case {
    std::string in, want;
  };
  // Outer whitespace is trimmed first. 64 characters still pass and 65 give "dev", as do a leading
  // dot, an inner space and a slash.
  const Case cases[] = {
      {"0.20.46", "0.20.46"},
      {"  1.2.3+build:7_x-rc \n", "1.2.3+build:7_x-rc"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "dev"},
      {".1.2", "dev"},
      {"", "dev"},
      {"1.2 beta", "dev"},
      {"v1/2", "dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(version::SoftwareVersion(c.in), c.want) << '"' << c.in << '"';
}

TEST(Version, StringPrefersStampedValuesThenSourceStampThenUnknown) {
  const std::string tail = version::String({"1.0", "", "", "", ""});
  EXPECT_TRUE(tail.starts_with("1.0 (commit unknown, built unknown, ")) << tail;
  EXPECT_TRUE(tail.ends_with(")"));
  // The fields are version, stamped commit, stamped time, source commit and source time. The
  // version is printed untrimmed, hence the two spaces before the bracket.
  const std::string fromVcs = version::String({" 2.0 ", "", "2026-01-02T03:04:05Z", "abc", "2025-01-01T00:00:00Z"});
  EXPECT_TRUE(fromVcs.starts_with(" 2.0  (commit abc, built 2026-01-02T03:04:05Z, ")) << fromVcs;
  const std::string stamped = version::String({"3", "deadbeef", "", "abc", "2025-01-01T00:00:00Z"});
  EXPECT_TRUE(stamped.starts_with("3 (commit deadbeef, built 2025-01-01T00:00:00Z, ")) << stamped;
}

}  // namespace
