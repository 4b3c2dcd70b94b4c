#include "runnerprotocol/ipv4.h"

#include <gtest/gtest.h>

namespace {

TEST(IPv4, ParsesOnlyPlainDottedQuads) {
  EXPECT_EQ(runnerprotocol::parseIPv4Address("203.0.113.10"), 0xCB00710Au);
  EXPECT_EQ(runnerprotocol::parseIPv4Address("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.4 ", "::ffff:1.2.3.4", "1.2.3.-4",
                          "1..3.4", "::1", "1.2.3.4%eth0"}) {
    EXPECT_FALSE(runnerprotocol::parseIPv4Address(bad).has_value()) << bad;
  }
}

TEST(IPv4, ParsesPrefixesAndTellsCanonicalForm) {
  auto p = runnerprotocol::parseIPv4Prefix("203.0.113.0/24");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->bits, 24);
  EXPECT_TRUE(runnerprotocol::isCanonical(*p));
  EXPECT_FALSE(runnerprotocol::isCanonical(*runnerprotocol::parseIPv4Prefix("203.0.113.1/24")));
  EXPECT_TRUE(runnerprotocol::isCanonical(*runnerprotocol::parseIPv4Prefix("0.0.0.0/0")));
  EXPECT_TRUE(runnerprotocol::isCanonical(*runnerprotocol::parseIPv4Prefix("1.2.3.4/32")));
  for (const char* bad : {"1.2.3.0", "1.2.3.0/33", "1.2.3.0/", "1.2.3.0/08", "1.2.3.0/+8", "2001:db8::/32"}) {
    EXPECT_FALSE(runnerprotocol::parseIPv4Prefix(bad).has_value()) << bad;
  }
}

TEST(IPv4, OverlapIsSharingAnAddress) {
  auto prefix = [](const char* text) { return *runnerprotocol::parseIPv4Prefix(text); };
  EXPECT_TRUE(runnerprotocol::prefixesOverlap(prefix("0.0.0.0/0"), prefix("10.0.0.0/8")));
  EXPECT_TRUE(runnerprotocol::prefixesOverlap(prefix("10.1.0.0/16"), prefix("10.0.0.0/8")));
  EXPECT_TRUE(runnerprotocol::prefixesOverlap(prefix("10.0.0.0/8"), prefix("10.1.0.0/16")));
  EXPECT_FALSE(runnerprotocol::prefixesOverlap(prefix("172.32.0.0/16"), prefix("172.16.0.0/12")));
  EXPECT_FALSE(runnerprotocol::prefixesOverlap(prefix("11.0.0.0/8"), prefix("10.0.0.0/8")));
  EXPECT_TRUE(runnerprotocol::prefixContains(prefix("203.0.113.0/24"), 0xCB0071FFu));
  EXPECT_FALSE(runnerprotocol::prefixContains(prefix("203.0.113.0/24"), 0xCB007200u));
}

}  // namespace
