/*
 * Draws kernel random bytes and turns them into text; randomHex and randomName both go through
 * fillRandom and return its error before building any text.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/oserror.h"
#include "base/strconv.h"

namespace base {

Result<> fillRandom(std::span<unsigned char> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // filled has not moved, so the retry asks for the same remaining bytes.
      if (errno == EINTR) continue;
      return fail(syscallError("getrandom", errno));
    }
    filled += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> randomHex(size_t count) {
  std::vector<unsigned char> bytes(count);
  TRY(fillRandom(bytes));
  std::string out = hexLower(bytes);
  // An empty vector's data() may be null, which explicit_bzero may not take.
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  return out;
}

Result<std::string> randomName(size_t count, std::string_view alphabet) {
  std::vector<unsigned char> bytes(count);
  TRY(fillRandom(bytes));
  std::string out;
  out.reserve(count);
  // alphabet must not be empty, since its size is the divisor. With 36 letters, byte 255 picks
  // index 3, so indexes 0 to 3 each match 8 byte values and the others 7.
  for (unsigned char b : bytes) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

}  // namespace base
