// Canonical JSON, the byte form the protocol takes digests over: compact,
// map members in byte order of their keys, record fields in declaration
// order, "<" ">" "&" and U+2028/U+2029 raw, short escapes for \n \r \t \b \f
// and \u00xx (lower-case hex) for other control characters, no final newline.
#pragma once

#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace runnerprotocol {

// The canonical bytes of value. Objects keep their member order: records
// converted by toValue are in declaration order, maps already sorted. Fails
// only on a number JSON cannot hold (NaN, infinities).
[[nodiscard]] base::Result<std::string> canonicalJSON(const base::json::Value& value);

// A SHA-256 as 64 lower-case hexadecimal digits, without "sha256:".
std::string sha256Hex(std::string_view bytes);

// sha256Hex of the canonical bytes of value.
[[nodiscard]] base::Result<std::string> canonicalDigest(const base::json::Value& value);

}  // namespace runnerprotocol
