/*
 * Hashes a descriptor's content in chunks of up to 256 KiB and checks the textual form of such
 * digests.
 */
#include "sandboxworkspace/digest.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/oserror.h"

namespace sandboxworkspace {

base::Result<FileDigest> hashFile(int fd, int64_t maxBytes) {
  base::Sha256 hash;
  std::vector<char> buffer(256 * 1024);
  int64_t hashed = 0;
  while (hashed < maxBytes) {
    // Never asks for more than the remainder, so hashed cannot pass maxBytes. With maxBytes
    // 300000, a full first read of 262144 leaves at most 37856 for the second.
    auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), maxBytes - hashed));
    ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::syscallError("read", errno));
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    hashed += n;
  }
  return FileDigest{hash.hexDigest(), hashed};
}

bool isSHA256Hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace sandboxworkspace
