/*
 * Computes SHA-256 as lower-case hex, with its own block code for input up to 64 KiB and libcrypto
 * for anything longer. A stream gathers in State::head, and a null ctx means it is still short.
 * The update that would take it past the limit creates ctx, feeds it the gathered bytes and then
 * its own, and later updates go straight there. hexDigest() picks the matching way to finish,
 * while sha256Hex() chooses by size at once. Both ways must give the same digest for the same
 * bytes, since the caller cannot tell which one ran.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/strconv.h"

namespace base {

namespace {

// Up to this many bytes are digested here; a longer stream goes to
// libcrypto, whose code is several times faster on large inputs but costs a
// process that hashes one short name the loading of the whole library.
constexpr std::size_t kSmallDigestBytes = 64 * 1024;

std::string digestHex(const unsigned char* digest, unsigned int length) { return hexLower({digest, length}); }

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Needs n from 1 to 31: a shift by 32 would be undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into h. Calls must follow the order of the blocks, as each starts from
// the state the last one left.
void compress(std::array<std::uint32_t, 8>& h, const unsigned char* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian whatever the host's byte order. Widening to 32 unsigned bits comes
    // first, since a byte of 0x80 or more shifted by 24 would overflow int.
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from k up to a, so that each variable takes its neighbour's value from before
    // this round.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

// The digest of a short input, computed here.
std::string smallDigest(std::string_view bytes) {
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  for (; left >= 64; left -= 64, p += 64) compress(h, p);
  // Zeroed, because the gap between the 0x80 marker and the length must be zeros.
  unsigned char tail[128] = {};
  std::memcpy(tail, p, left);
  tail[left] = 0x80;
  // The marker and the 8-byte length need 9 bytes after the remainder: 55 left over fill one block
  // exactly, 56 need a second.
  const std::size_t tailSize = left + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // The length in bits goes big-endian into the last 8 bytes: for 3 bytes of input, tail[63] is 24
  // and the seven before it are 0.
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(h, tail);
  if (tailSize == 128) compress(h, tail + 64);
  unsigned char digest[32];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  }
  return digestHex(digest, 32);
}

}  // namespace

// Short input is kept until it is known to stay short; a longer stream is
// handed to libcrypto from then on.
struct Sha256::State {
  std::string head;
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    if (ctx != nullptr) EVP_MD_CTX_free(ctx);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, as unique_ptr needs to delete it.
Sha256::~Sha256() = default;

// Only an allocation failure can stop a digest; a digest that silently
// hashed nothing would be worse than stopping.
void Sha256::update(std::string_view bytes) {
  State& s = *state_;
  if (s.ctx == nullptr && s.head.size() + bytes.size() <= kSmallDigestBytes) {
    s.head.append(bytes);
    return;
  }
  if (s.ctx == nullptr) {
    s.ctx = EVP_MD_CTX_new();
    if (s.ctx == nullptr || EVP_DigestInit_ex(s.ctx, EVP_sha256(), nullptr) != 1) std::abort();
    // The gathered bytes must go in before the new ones, or the digest would be of another order.
    EVP_DigestUpdate(s.ctx, s.head.data(), s.head.size());
    s.head = std::string();
  }
  EVP_DigestUpdate(s.ctx, bytes.data(), bytes.size());
}

std::string Sha256::hexDigest() {
  State& s = *state_;
  if (s.ctx == nullptr) return smallDigest(s.head);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(s.ctx, digest, &length);
  return digestHex(digest, length);
}

std::string sha256Hex(std::string_view bytes) {
  if (bytes.size() <= kSmallDigestBytes) return smallDigest(bytes);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return digestHex(digest, length);
}

}  // namespace base
