// Random bytes from the kernel, for tokens, identifiers and unguessable
// names: one reader that resumes after short and interrupted reads.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/result.h"

namespace base {

// Fills out entirely from getrandom(2), resuming after short and interrupted
// reads. Errors: syscallError("getrandom", errno).
[[nodiscard]] Result<> fillRandom(std::span<unsigned char> out);

// count random bytes as 2*count lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> randomHex(size_t count);

// count characters drawn from alphabet (at most 256 letters; a modulo draw,
// fine for names whose creation is exclusive anyway).
[[nodiscard]] Result<std::string> randomName(size_t count, std::string_view alphabet);

}  // namespace base
