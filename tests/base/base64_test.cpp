#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

// Expected texts from `base64`; the URL-safe form only swaps "+/" for "-_".
TEST(Base64, EncodesWithPaddingInEitherAlphabet) {
  struct Case {
    std::string_view bytes;
    std::string_view standard;
    std::string_view urlSafe;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"robot:hunter2", "cm9ib3Q6aHVudGVyMg==", "cm9ib3Q6aHVudGVyMg=="},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::encodeBase64(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(base::encodeBase64URL(c.bytes), c.urlSafe) << c.bytes;
  }
}

}  // namespace
