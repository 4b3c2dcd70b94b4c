// Base64 with the URL-safe alphabet and "=" padding (RFC 4648, section 5),
// the form credential envelopes travel in, read strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runnerprotocol {

// nullopt unless text is whole padded groups of the URL-safe alphabet: a
// missing "=", a standard "+" or "/", white space or data after the padding
// all fail; the unused bits of the last character are not looked at.
std::optional<std::string> decodeBase64URL(std::string_view text);

}  // namespace runnerprotocol
