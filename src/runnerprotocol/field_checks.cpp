/*
 * Small predicates and one list check that record validators share; requireSafe stops at the first
 * bad field and names it in the error.
 */
#include "runnerprotocol/field_checks.h"

#include "base/format.h"
#include "runnerprotocol/patterns.h"

namespace runnerprotocol {

bool isSafeIdentifier(const std::string& value) { return kSafeOpaqueIdentifierPattern.matches(value); }

base::Result<> requireSafe(std::initializer_list<KeyedValue> fields, std::string_view prefix) {
  // Each value pointer is dereferenced without a null check, so callers pass addresses of live
  // strings.
  for (const auto& [key, value] : fields) {
    if (!isSafeIdentifier(*value)) return base::fail(base::errorf("%s%s is missing or invalid", prefix, key));
  }
  return {};
}

// The explicit length 3 keeps the leading NUL in the set; as a plain C string it would end there
// and be empty.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool hasEntry(const std::optional<std::map<std::string, std::string>>& policy, std::string_view key,
              std::string_view value) {
  if (!policy) return false;
  const auto it = policy->find(std::string(key));
  return it != policy->end() && it->second == value;
}

}  // namespace runnerprotocol
