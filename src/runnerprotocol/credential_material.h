// The shape of the short-lived provider credentials the control plane leases:
// the Git user name that goes with an access token, the token's bounds and
// the bounds of one scope grant. The token never appears in an error text.
#pragma once

#include <string_view>

namespace runnerprotocol {

// The user name Git presents with a provider access token.
inline constexpr std::string_view kAccessTokenUsername = "x-access-token";
inline constexpr std::string_view kContentsWriteScope = "contents:write";
inline constexpr std::string_view kContentsReadScope = "contents:read";
// A scope grant naming the repository: this prefix and "owner/name".
inline constexpr std::string_view kRepositoryScopePrefix = "repository:";

// 1 to 4096 bytes without NUL, CR or LF: one line Git can send as is.
bool isAccessToken(std::string_view token);

// At most 256 bytes without NUL, CR or LF.
bool isBoundedScopeEntry(std::string_view entry);

}  // namespace runnerprotocol
