// The one writer of JSON results on a command's output: two-space indent,
// records in declaration order, map keys sorted, "<" ">" "&" escaped, and a
// newline after the value.
#pragma once

#include <ostream>

#include "base/format.h"
#include "base/json_record.h"
#include "base/result.h"

namespace cmd {

[[nodiscard]] base::Result<> printJSONValue(std::ostream& out, const base::json::Value& value);

template <class T>
[[nodiscard]] base::Result<> printJSON(std::ostream& out, const T& value) {
  return printJSONValue(out, base::json::toValue(value));
}

}  // namespace cmd
