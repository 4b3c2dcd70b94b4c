/*
 * Checks that random hex strings and names have the expected length, stay within their alphabet
 * and differ between draws.
 */
#include "base/random.h"

#include <gtest/gtest.h>

namespace {

TEST(Random, DrawsTheAskedLengthFromTheAlphabetAndNeverRepeats) {
  const std::string a = *base::randomHex(32);
  const std::string b = *base::randomHex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;

  const std::string name = *base::randomName(200, "xy");
  EXPECT_EQ(name.size(), 200u);
  EXPECT_EQ(name.find_first_not_of("xy"), std::string::npos) << name;
  // Over 200 fair draws from two letters, either one is missing with chance 1 in 2^200.
  EXPECT_NE(name.find('x'), std::string::npos);
  EXPECT_NE(name.find('y'), std::string::npos);
  EXPECT_EQ(*base::randomHex(0), "");
}

}  // namespace
