#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Digests from sha256sum; the streamed form must agree with the whole form
// however the bytes are split, short inputs digested here and long ones by
// libcrypto alike.
TEST(Sha256, WholeAndStreamedDigestsMatchKnownValues) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
      // Where the padding takes one block or two.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      // Either side of the size from which libcrypto takes over.
      {std::string(65536, 'a'), "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a"},
      {std::string(65537, 'a'), "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430"},
      {std::string(200000, 'a'), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::sha256Hex(c.input), c.digest) << c.input.size();
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{70000}}) {
      base::Sha256 hash;
      for (size_t at = 0; at < c.input.size(); at += chunk) hash.update(std::string_view(c.input).substr(at, chunk));
      EXPECT_EQ(hash.hexDigest(), c.digest) << c.input.size() << " in chunks of " << chunk;
    }
  }
}

}  // namespace
