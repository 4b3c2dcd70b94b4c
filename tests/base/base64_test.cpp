#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Expected texts from `base64`.
TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view standard;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"robot:hunter2", "cm9ib3Q6aHVudGVyMg=="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::encodeBase64(c.bytes), c.standard) << c.bytes;
}

TEST(Base64, DecodesOnlyTheFormItWasAskedFor) {
  using A = base::Base64Alphabet;
  using P = base::Base64Padding;
  using U = base::Base64UnusedBits;
  struct Case {
    const char* name;
    std::string_view text;
    A alphabet;
    P padding;
    U unusedBits;
    std::optional<std::string_view> want;
  } cases[] = {
      {"empty", "", A::Standard, P::Required, U::MustBeZero, ""},
      {"padded one byte", "Zg==", A::Standard, P::Required, U::MustBeZero, "f"},
      {"padded two bytes", "Zm8=", A::Standard, P::Required, U::MustBeZero, "fo"},
      {"whole groups", "Zm9vYmFy", A::Standard, P::Required, U::MustBeZero, "foobar"},
      {"unpadded", "Zm9vYg", A::Standard, P::None, U::MustBeZero, "foob"},
      {"standard alphabet", "+/+/", A::Standard, P::Required, U::MustBeZero, "\xfb\xff\xbf"},
      {"url-safe alphabet", "-_-_", A::UrlSafe, P::Required, U::MustBeZero, "\xfb\xff\xbf"},
      {"url-safe letters in the standard alphabet", "-_-_", A::Standard, P::Required, U::MustBeZero, std::nullopt},
      {"standard letters in the url-safe alphabet", "+/+/", A::UrlSafe, P::Required, U::MustBeZero, std::nullopt},
      {"padding missing", "Zg", A::Standard, P::Required, U::MustBeZero, std::nullopt},
      {"padding short", "Zg=", A::Standard, P::Required, U::MustBeZero, std::nullopt},
      {"padding where none is wanted", "Zg==", A::Standard, P::None, U::MustBeZero, std::nullopt},
      {"three padding characters", "Z===", A::Standard, P::Required, U::MustBeZero, std::nullopt},
      {"padding inside", "Zg==Zg==", A::Standard, P::Required, U::MustBeZero, std::nullopt},
      {"a lone last character", "Zm9vY", A::Standard, P::None, U::MustBeZero, std::nullopt},
      {"white space", "Zm 9v", A::Standard, P::Required, U::MustBeZero, std::nullopt},
      {"a line break", "Zg==\n", A::Standard, P::Required, U::MustBeZero, std::nullopt},
      {"unused bits set", "Zh==", A::Standard, P::Required, U::MustBeZero, std::nullopt},
      {"unused bits set, unpadded", "Zm9", A::Standard, P::None, U::MustBeZero, std::nullopt},
      {"unused bits set but ignored", "Zh==", A::Standard, P::Required, U::Ignored, "f"},
  };
  for (const Case& c : cases) {
    const auto got = base::decodeBase64(c.text, c.alphabet, c.padding, c.unusedBits);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(*c.want)) << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
  }
}

}  // namespace
