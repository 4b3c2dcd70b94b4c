#include "runnerprotocol/patterns.h"

#include <algorithm>

namespace runnerprotocol {

std::span<const base::Pattern* const> allPatterns() {
  static constexpr const base::Pattern* kAll[] = {
      &kSafeOpaqueIdentifierPattern,
      &kCleanupOpaqueIdentifierPattern,
      &kLowerHexSHA256Pattern,
      &kGitObjectIDPattern,
      &kFullBranchRefPattern,
      &kOCIDigestPattern,
      &kLowerSlugPattern,
      &kEnvironmentIDPattern,
      &kEnvironmentCapabilityPattern,
      &kProgramNamePattern,
      &kEnvironmentVariableNamePattern,
      &kCapabilityNamePattern,
      &kNativeRepositoryRefPattern,
      &kProviderRepositoryPartPattern,
      &kProviderRepositoryPattern,
      &kHostAliasNamePattern,
      &kSecretBindingKeyPattern,
      &kConnectionUUIDPattern,
      &kFailureCodePattern,
      &kHostedGitTokenPattern,
      &kCloudAccessKeyIDPattern,
      &kChatServiceTokenPattern,
  };
  return kAll;
}

bool contains(std::span<const std::string_view> set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace runnerprotocol
