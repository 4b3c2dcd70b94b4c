#include "runnerprotocol/base64url.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64URL, ReadsPaddedURLSafeText) {
  // Texts from `base64 | tr '+/' '-_'`.
  EXPECT_EQ(runnerprotocol::decodeBase64URL("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(runnerprotocol::decodeBase64URL("Zm9vYg=="), "foob");
  EXPECT_EQ(runnerprotocol::decodeBase64URL("Zm9vYmE="), "fooba");
  EXPECT_EQ(runnerprotocol::decodeBase64URL(""), "");
  // Envelopes were always read without looking at the unused bits.
  EXPECT_EQ(runnerprotocol::decodeBase64URL("Zh=="), "f");
}

TEST(Base64URL, RefusesOtherForms) {
  for (const char* bad : {"Zg", "Zg=", "Zm8", "+/+/", "Zg==Zg==", "Zg==\n", "Z===", "====", "Zm 9v", "Zm=v"}) {
    EXPECT_FALSE(runnerprotocol::decodeBase64URL(bad).has_value()) << bad;
  }
}

}  // namespace
