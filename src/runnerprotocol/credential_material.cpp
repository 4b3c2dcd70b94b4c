#include "runnerprotocol/credential_material.h"

namespace runnerprotocol {
namespace {

constexpr size_t kMaxTokenBytes = 4096;
constexpr size_t kMaxScopeEntryBytes = 256;

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

}  // namespace

bool isAccessToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaxTokenBytes && !hasLineBreakOrNul(token);
}

bool isBoundedScopeEntry(std::string_view entry) {
  return entry.size() <= kMaxScopeEntryBytes && !hasLineBreakOrNul(entry);
}

}  // namespace runnerprotocol
