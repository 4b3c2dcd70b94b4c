// Integration-test snapshots: exact, standalone, clean Git copies of an
// assignment's head below the runner's worktree root, at a subpath the
// dispatch record names so that the platform's isolated worker finds them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runner/interfaces/collaborators.h"

namespace runner::integration {

// The directory below the root that holds every snapshot.
inline constexpr std::string_view kSnapshotDirectory = "integration-snapshots";
// The name prefix of a snapshot still being made, beside its final place.
inline constexpr std::string_view kTemporarySnapshotPrefix = ".snapshot-";

// "integration-snapshots/<execution UUID>/<test id>" with forward slashes.
// The execution UUID must be a safe opaque identifier and the test id a
// lower-case slug, else "integration snapshot identity is invalid".
[[nodiscard]] base::Result<std::string> integrationSnapshotSubpath(std::string_view executionUUID,
                                                                   std::string_view testID);

// Checks that dir is a snapshot of head (either case): HEAD is that commit
// ("integration snapshot head does not match"), it borrows no objects
// through alternates ("integration snapshot borrows objects from another
// repository"), the porcelain status with ignored files is empty and no
// index entry is marked assume-unchanged or skip-worktree ("integration
// snapshot is not clean"), and no remote is configured ("integration
// snapshot contains a Git remote"). A failing Git command counts as a
// failed check.
[[nodiscard]] base::Result<> verifyIntegrationSnapshot(const base::Context& ctx, const std::string& dir,
                                                       std::string_view head);

// No state but the root and no lock: executions use separate directories
// and temporary names are random.
class IntegrationSnapshotter final : public runner::interfaces::IntegrationSnapshotStore {
 public:
  // Creates root and its missing parents with mode 0700 and keeps its
  // absolute form with links resolved. Errors: "integration snapshot root is
  // required" (blank), "integration snapshot root is invalid", "integration
  // snapshot root is unavailable", "integration snapshot root cannot be
  // resolved".
  [[nodiscard]] static base::Result<std::shared_ptr<IntegrationSnapshotter>> create(std::string_view root);

  const std::string& root() const { return root_; }

  // Checks the test ("integration test contract is invalid") and the
  // worktree's head ("integration snapshot requires a clean exact Git
  // head") before touching the disk. A real directory already at the path is
  // verified and reused (verifyIntegrationSnapshot's errors unchanged);
  // anything else there is "integration snapshot replay path is invalid".
  // Otherwise clones the worktree without hard links under a ".snapshot-"
  // name in the execution's directory, removes the remote, checks out the
  // head detached, verifies and renames it into place. The temporary name
  // never outlives the call, and nothing is written through a symbolic link
  // below the root. Errors: integrationSnapshotSubpath's,
  // "integration snapshot path escaped its root", "integration snapshot path
  // is unavailable", "integration snapshot parent is unavailable",
  // "integration snapshot temporary path is unavailable", "integration
  // snapshot standalone clone failed", "integration snapshot remote removal
  // failed", "integration snapshot exact checkout failed", "integration
  // snapshot promotion failed".
  base::Result<runner::interfaces::IntegrationSnapshot> Prepare(
      const base::Context& ctx, const runnerprotocol::Assignment& assignment,
      const runner::interfaces::WorktreeSnapshot& snapshot, const runnerprotocol::IntegrationTestSpec& test) override;

  // Removes the test's snapshot recursively. Errors:
  // integrationSnapshotSubpath's, "integration snapshot cleanup escaped its
  // root" (also when its directory is reached through a symbolic link), the
  // removal's own.
  base::Result<> Cleanup(std::string_view executionUUID, std::string_view testID) override;

  // Removes the execution's directory of snapshots recursively. Errors:
  // "integration snapshot identity is invalid", "integration snapshot
  // cleanup escaped its root", the removal's own.
  base::Result<> CleanupExecution(std::string_view executionUUID) override;

 private:
  explicit IntegrationSnapshotter(std::string root) : root_(std::move(root)) {}

  [[nodiscard]] base::Result<std::string> snapshotPath(std::string_view subpath, std::string_view escapeError) const;
  [[nodiscard]] base::Result<> makeSnapshot(const base::Context& ctx, const std::string& worktreePath,
                                            const std::string& path, const std::string& head) const;

  std::string root_;
};

}  // namespace runner::integration
