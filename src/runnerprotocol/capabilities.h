// The capability names a runner advertises to the control plane and offers
// in its claims: the one list the registration, the broker and the
// publishers take them from.
#pragma once

#include <string_view>

namespace runnerprotocol::capability {

inline constexpr std::string_view kSafeRetryResume = "safe-retry-resume-v1";
inline constexpr std::string_view kWorkspaceProbe = "workspace-probe-v1";
inline constexpr std::string_view kSandbox = "sandbox-v1";
inline constexpr std::string_view kLocalGitRetention = "local-git-retention-v1";
inline constexpr std::string_view kRunnerOutboxRetention = "runner-outbox-retention-v1";
inline constexpr std::string_view kIntegrationTestWorker = "integration-test-worker-v1";
inline constexpr std::string_view kHostedRepositoryAcquisition = "hosted-repository-acquisition-v1";
inline constexpr std::string_view kCodingArtifactExport = "coding-artifact-export-v1";
inline constexpr std::string_view kCodingArtifactRetention = "coding-artifact-retention-v1";
inline constexpr std::string_view kTrustedGitDelivery = "trusted-git-delivery-v1";
// Carried by every trusted Git delivery claim.
inline constexpr std::string_view kScopedGitCredential = "github-repository-scoped-git-credential-v1";
inline constexpr std::string_view kPublishedGitRefRetention = "published-git-ref-retention-v1";
// Offered while portable publication from coding artifacts is enabled.
inline constexpr std::string_view kPortableGitArtifact = "portable-git-artifact-v1";

}  // namespace runnerprotocol::capability
