#include "runnerprotocol/text.h"

#include <gtest/gtest.h>

namespace {

TEST(ProtocolText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(runnerprotocol::trimSpace(" \t\n x y \r\v\f"), "x y");
  EXPECT_EQ(runnerprotocol::trimSpace("\u00a0\u3000x\u2028\u0085"), "x");
  EXPECT_TRUE(runnerprotocol::isBlank("   "));
  EXPECT_TRUE(runnerprotocol::isBlank("\u2003\u00a0"));
  EXPECT_TRUE(runnerprotocol::isBlank(""));
  // An invalid byte and a zero-width space are not white space.
  EXPECT_FALSE(runnerprotocol::isBlank(" \xa0 "));
  EXPECT_FALSE(runnerprotocol::isBlank("\u200b"));
  EXPECT_EQ(runnerprotocol::trimSpace("x\xe2\x80"), "x\xe2\x80");
}

}  // namespace
