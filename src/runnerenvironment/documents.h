// Reading the environment's JSON documents: bounded, without following a
// final symbolic link, and exactly one value, decoded strictly.
#pragma once

#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace runnerenvironment {

// The whole regular file at path, not through a final symbolic link, of at
// most maxBytes. Errors: "open <path>: <reason>", "<path> is not a regular
// file", "read <path>: file larger than N bytes", "read <path>: <reason>".
[[nodiscard]] base::Result<std::string> readDocumentNoFollow(const std::string& path, size_t maxBytes);

// One JSON value decoded strictly, failing as "<prefix>: <cause>"; a second
// value after it is "runner environment manifest contains multiple JSON
// values", malformed data after it "decode runner environment manifest
// suffix: <cause>".
template <class T>
[[nodiscard]] base::Result<T> decodeSingleDocument(std::string_view bytes, std::string_view prefix);

// ---- implementation details ----

[[nodiscard]] base::Result<> requireEndOfInput(std::string_view rest);

template <class T>
base::Result<T> decodeSingleDocument(std::string_view bytes, std::string_view prefix) {
  auto first = TRY(base::wrapped(prefix, base::json::parseFirst(bytes)));
  auto record = TRY(base::wrapped(prefix, base::json::fromValue<T>(first.value, base::json::Strictness::Strict)));
  TRY(requireEndOfInput(first.rest));
  return record;
}

}  // namespace runnerenvironment
