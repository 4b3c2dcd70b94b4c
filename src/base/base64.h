// Base64 (RFC 4648): the standard alphabet (HTTP Basic credentials,
// Kubernetes secrets, relayed event bodies) and the URL-safe one of section 5
// (the credential envelopes, only read). Encoding always pads with "=";
// decoding is strict, and each reader states its alphabet and padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class Base64Alphabet { Standard, UrlSafe };
// Required: whole groups of four, the last one padded with "=" as its data
// needs. None: no "=" at all, the last group cut short.
enum class Base64Padding { Required, None };
// The low bits of the last character that carry no byte: a canonical
// encoder leaves them zero.
enum class Base64UnusedBits { MustBeZero, Ignored };

std::string encodeBase64(std::string_view bytes);

// The bytes text encodes, or nullopt when a character is outside the
// alphabet (white space included), the padding is not exactly as required,
// the length leaves a lone character, or (MustBeZero) an unused bit is set.
std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet, Base64Padding padding,
                                        Base64UnusedBits unusedBits);

}  // namespace base
