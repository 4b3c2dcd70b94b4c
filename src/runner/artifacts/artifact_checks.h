// Checks of a frozen coding artifact record before its bytes move: the
// identity a transfer needs, the live deletion lease a purge needs, and a
// manifest's agreement with the record.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/result.h"
#include "base/timefmt.h"
#include "gitartifact/manifest.h"
#include "runnerprotocol/coding_artifact.h"

namespace runner::artifacts {

// The first rule broken decides: "coding artifact transfer state is
// invalid", "... transfer identity is invalid", "... transfer storage
// identity is invalid" (not required in state "uploading"), "... transfer
// metadata is invalid", "... transfer expiry is invalid".
[[nodiscard]] base::Result<> validateArtifactTransferIdentity(std::initializer_list<std::string_view> allowedStates,
                                                              const runnerprotocol::CodingArtifact& artifact,
                                                              base::SystemTime now);

// "coding artifact purge identity is invalid" (state, legal hold, ids, the
// claim's worker and lease), then "coding artifact purge lease is invalid"
// (the deletion lease has run out, or retention has not).
[[nodiscard]] base::Result<> validateArtifactPurgeIdentity(std::string_view workerUUID, std::string_view leaseUUID,
                                                           const runnerprotocol::CodingArtifact& artifact,
                                                           base::SystemTime now);

// "coding artifact manifest is invalid" (size), "coding artifact manifest
// digest does not match", ParseManifest's errors unchanged, then "coding
// artifact manifest identity does not match".
[[nodiscard]] base::Result<> validateArtifactManifest(std::string_view manifest,
                                                      const runnerprotocol::CodingArtifact& artifact);

// What an export of the artifact is cut for, or an import compared with.
gitartifact::Identity artifactIdentity(const runnerprotocol::CodingArtifact& artifact);

// Safe opaque identifier (letters, digits, "._:-", 1 to 128, no leading
// punctuation).
bool isSafeOpaqueIdentifier(std::string_view s);

}  // namespace runner::artifacts
