// The one writer of JSON results on a command's output: two-space indent,
// records in declaration order, map keys sorted, "<" ">" "&" escaped, and a
// newline after the value.
#pragma once

#include "base/format.h"
#include "base/json_record.h"
#include "base/result.h"
#include "cmd/command.h"

namespace cmd {

// Fails with "encode output: <cause>"; a failed write of standard output
// keeps the OS error ("encode output: write /dev/stdout: no space left on
// device").
[[nodiscard]] base::Result<> printJSONValue(const IO& io, const base::json::Value& value);

template <class T>
[[nodiscard]] base::Result<> printJSON(const IO& io, const T& value) {
  return printJSONValue(io, base::json::toValue(value));
}

}  // namespace cmd
