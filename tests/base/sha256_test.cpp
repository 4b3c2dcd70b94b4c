#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Digests from sha256sum; the streamed form must agree with the whole form
// however the bytes are split.
TEST(Sha256, WholeAndStreamedDigestsMatchKnownValues) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::sha256Hex(c.input), c.digest) << c.input.size();
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}}) {
      base::Sha256 hash;
      for (size_t at = 0; at < c.input.size(); at += chunk) hash.update(std::string_view(c.input).substr(at, chunk));
      EXPECT_EQ(hash.hexDigest(), c.digest) << c.input.size() << " in chunks of " << chunk;
    }
  }
}

}  // namespace
