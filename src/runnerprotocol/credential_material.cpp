/*
 * Checks the length and the forbidden bytes of access tokens and scope entries.
 */
#include "runnerprotocol/credential_material.h"

#include "runnerprotocol/field_checks.h"

namespace runnerprotocol {
namespace {

constexpr size_t kMaxTokenBytes = 4096;
constexpr size_t kMaxScopeEntryBytes = 256;

}  // namespace

bool isAccessToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaxTokenBytes && !hasLineBreakOrNul(token);
}

// An empty entry passes, unlike an empty token, so callers must compare the content.
bool isBoundedScopeEntry(std::string_view entry) {
  return entry.size() <= kMaxScopeEntryBytes && !hasLineBreakOrNul(entry);
}

}  // namespace runnerprotocol
