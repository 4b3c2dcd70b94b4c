#include "runnerprotocol/canonical.h"

#include <openssl/sha.h>

#include "base/json.h"

namespace runnerprotocol {

base::Result<std::string> canonicalJSON(const base::json::Value& value) { return base::json::canonical(value); }

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

base::Result<std::string> canonicalDigest(const base::json::Value& value) {
  auto bytes = TRY(canonicalJSON(value));
  return sha256Hex(bytes);
}

}  // namespace runnerprotocol
