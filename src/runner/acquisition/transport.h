// How a hosted repository reaches this machine: a private, non-bare clone
// under the acquisition root, fetched with a leased read-only credential,
// whose only remote is inert, brought to exactly the assignment's base (and
// its acknowledged work head), sealed and clean.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runner/repositories/remote_git.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/repository_credential.h"

namespace runner::acquisition {

inline constexpr std::string_view kAcquisitionRemote = "talvendo";
inline constexpr std::string_view kInertRemotePrefix = "talvendo-disabled://";
inline constexpr std::string_view kTargetRef = "refs/talvendo/acquisition";
inline constexpr std::string_view kHeadRef = "refs/talvendo/acquisition-head";
inline constexpr std::string_view kActorName = "Talvendo Coding Actor";
inline constexpr std::string_view kActorMailDomain = "actors.talvendo.invalid";

struct AcquiredRepository {
  std::string Path;         // canonical work tree of the private repository
  std::string Fingerprint;  // sealed into its configuration
  std::string RemoteName;   // always "talvendo"
  std::string WorkHeadOID;  // empty without an acknowledged work head
  std::optional<bool> HeadContainsBase;
};

class RepositoryAcquisitionTransport {
 public:
  virtual ~RepositoryAcquisitionTransport() = default;
  // The credential is the transport's own copy; it clears the token once
  // the fetches are done.
  [[nodiscard]] virtual base::Result<AcquiredRepository> Materialize(
      const base::Context& ctx, const std::string& root, const runnerprotocol::Assignment& assignment,
      runnerprotocol::GitRepositoryCredential credential) = 0;
};

using repositories::RemoteResolver;

// Materialises with the `git` program. Every failure is coded (see the
// codes in the .cpp table); the two fetches alone carry the credential,
// through the program's askpass mode.
class GitCLIRepositoryAcquisitionTransport final : public RepositoryAcquisitionTransport {
 public:
  // Unset: repositories::providerRepositoryRemote.
  RemoteResolver remoteResolver;
  // The askpass program of the fetches; empty: this executable.
  std::string askPassProgram;

  base::Result<AcquiredRepository> Materialize(const base::Context& ctx, const std::string& root,
                                               const runnerprotocol::Assignment& assignment,
                                               runnerprotocol::GitRepositoryCredential credential) override;
};

// "hosted-" and the lower-case hex SHA-256 of a fixed 16-byte prefix and the
// repository UUID: 71 characters, the same on every acquisition.
std::string acquisitionFingerprint(std::string_view repositoryUUID);

// `git merge-base --is-ancestor` in dir with this process's environment:
// exit 0 true, 1 false; anything else is the coded
// "repository_acquisition_branch_failed" ("local work branch ancestry could
// not be determined").
[[nodiscard]] base::Result<bool> isAncestor(const base::Context& ctx, std::string_view dir, std::string_view ancestor,
                                            std::string_view descendant);

// Whether base is an ancestor of head; absent when either is blank or Git
// gave no answer.
std::optional<bool> headContainsBase(const base::Context& ctx, std::string_view dir, std::string_view baseOID,
                                     std::string_view headOID);

// Whether oid is not blank and names a commit present in dir.
bool hasCommit(const base::Context& ctx, std::string_view dir, std::string_view oid);

}  // namespace runner::acquisition
