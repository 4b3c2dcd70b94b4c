// Field checks several records apply the same way: safe opaque identifiers,
// values that must stay on one line, and policy entries.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace runnerprotocol {

// A field's wire name and its value.
using KeyedValue = std::pair<std::string_view, const std::string*>;

// Matches kSafeOpaqueIdentifierPattern.
bool isSafeIdentifier(const std::string& value);

// "<prefix><key> is missing or invalid" for the first value that is not a
// safe opaque identifier.
[[nodiscard]] base::Result<> requireSafe(std::initializer_list<KeyedValue> fields, std::string_view prefix = "");

// A NUL, CR or LF anywhere: such a value cannot travel in a header or a line.
bool hasLineBreakOrNul(std::string_view s);
bool hasNul(std::string_view s);

// The policy is present and maps key to exactly value.
bool hasEntry(const std::optional<std::map<std::string, std::string>>& policy, std::string_view key,
              std::string_view value);

}  // namespace runnerprotocol
