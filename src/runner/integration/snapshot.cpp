#include "runner/integration/snapshot.h"

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/tree.h"
#include "runner/repositories/git_command.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"

namespace runner::integration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCleanupEscaped = "integration snapshot cleanup escaped its root";

// Removes a temporary snapshot name on every way out of Prepare.
class TemporaryPath {
 public:
  explicit TemporaryPath(std::string path) : path_(std::move(path)) {}
  ~TemporaryPath() { (void)base::removeTree(path_); }
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reserves a fresh random name in parent for the clone, which refuses an
// existing target directory only when it is not empty; so the directory
// goes again at once.
base::Result<std::string> reserveTemporaryName(const std::string& parent) {
  auto made = base::makeTempDir(parent, kTemporarySnapshotPrefix);
  if (!made) return base::fail("integration snapshot temporary path is unavailable");
  const std::string pattern = *made;
  std::error_code err;
  fs::remove(pattern, err);
  if (err) return base::fail("integration snapshot temporary path is unavailable");
  return pattern;
}

// Git's own texts stay out: every failure is the step's plain text.
base::Result<std::string> snapshotGit(const base::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& args, std::string_view failure,
                                      const std::map<std::string, std::string>& extraEnv = {}) {
  auto out = repositories::runGit(ctx, dir, args, extraEnv);
  if (!out) return base::fail(failure);
  return out;
}

// Whether dir, below the canonical root, is reached without a symbolic
// link: only then do writes and removals there stay below the root.
bool reachedWithoutLinks(const std::string& dir) {
  std::error_code err;
  const fs::path resolved = fs::canonical(dir, err);
  return !err && resolved.string() == dir;
}

// Removes path recursively unless its directory is reached through a link;
// a missing directory has nothing to remove.
base::Result<> removeTree(const std::string& path, std::string_view escapeError) {
  const std::string parent = base::filepath::dir(path);
  std::error_code err;
  if (fs::symlink_status(parent, err).type() == fs::file_type::not_found) return {};
  if (!reachedWithoutLinks(parent)) return base::fail(escapeError);
  return base::removeTree(path);
}

// Objects borrowed through alternates name a host path and are missing
// wherever the snapshot is mounted without it.
base::Result<> checkStandalone(const base::Context& ctx, const std::string& dir) {
  auto alternates = repositories::runGit(ctx, dir, {"rev-parse", "--git-path", "objects/info/alternates"});
  if (!alternates) return base::fail("integration snapshot is not clean");
  const std::string path = base::filepath::join({dir, std::string(base::trimSpace(*alternates))});
  std::error_code err;
  if (fs::symlink_status(path, err).type() != fs::file_type::not_found) {
    return base::fail("integration snapshot borrows objects from another repository");
  }
  return {};
}

// Status trusts the index: an entry marked assume-unchanged (lower-case
// tag) or skip-worktree ("S") hides an edit of its file from it.
base::Result<> checkIndexFlags(const base::Context& ctx, const std::string& dir) {
  auto listed = repositories::runGit(ctx, dir, {"ls-files", "-v", "-z"});
  if (!listed) return base::fail("integration snapshot is not clean");
  for (size_t at = 0; at < listed->size();) {
    size_t end = listed->find('\0', at);
    if (end == std::string::npos) end = listed->size();
    if (listed->compare(at, 2, "H ") != 0) return base::fail("integration snapshot is not clean");
    at = end + 1;
  }
  return {};
}

}  // namespace

base::Result<std::string> integrationSnapshotSubpath(std::string_view executionUUID, std::string_view testID) {
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(executionUUID) ||
      !runnerprotocol::kLowerSlugPattern.matches(testID)) {
    return base::fail("integration snapshot identity is invalid");
  }
  return std::string(kSnapshotDirectory) + "/" + std::string(executionUUID) + "/" + std::string(testID);
}

base::Result<> verifyIntegrationSnapshot(const base::Context& ctx, const std::string& dir, std::string_view head) {
  auto resolved = repositories::runGit(ctx, dir, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!resolved || !base::equalFoldASCII(*resolved, head)) {
    return base::fail("integration snapshot head does not match");
  }
  TRY(checkStandalone(ctx, dir));
  // Ignored files count: an exclude pattern must not hide a planted file.
  auto status =
      repositories::runGit(ctx, dir, {"status", "--porcelain=v1", "--untracked-files=all", "--ignored=traditional"});
  if (!status || !status->empty()) return base::fail("integration snapshot is not clean");
  TRY(checkIndexFlags(ctx, dir));
  auto remotes = repositories::runGit(ctx, dir, {"remote"});
  if (!remotes || !remotes->empty()) return base::fail("integration snapshot contains a Git remote");
  return {};
}

base::Result<std::shared_ptr<IntegrationSnapshotter>> IntegrationSnapshotter::create(std::string_view root) {
  if (base::trimSpace(root).empty()) return base::fail("integration snapshot root is required");
  auto absolute = base::filepath::abs(root);
  if (!absolute) return base::fail("integration snapshot root is invalid");
  if (!base::makePrivateDir(*absolute)) return base::fail("integration snapshot root is unavailable");
  std::error_code err;
  const fs::path resolved = fs::canonical(*absolute, err);
  if (err) return base::fail("integration snapshot root cannot be resolved");
  return std::shared_ptr<IntegrationSnapshotter>(new IntegrationSnapshotter(resolved.string()));
}

base::Result<runner::interfaces::IntegrationSnapshot> IntegrationSnapshotter::Prepare(
    const base::Context& ctx, const runnerprotocol::Assignment& assignment,
    const runner::interfaces::WorktreeSnapshot& snapshot, const runnerprotocol::IntegrationTestSpec& test) {
  if (root_.empty()) return base::fail("integration snapshotter is unavailable");
  if (!test.Validate()) return base::fail("integration test contract is invalid");
  if (snapshot.Dirty || !runnerprotocol::kGitObjectIDPattern.matches(snapshot.HeadOID)) {
    return base::fail("integration snapshot requires a clean exact Git head");
  }
  const std::string head = base::toLowerASCII(snapshot.HeadOID);
  const std::string subpath = TRY(integrationSnapshotSubpath(assignment.runner_execution_uuid, test.test_id));
  const std::string path = TRY(snapshotPath(subpath, "integration snapshot path escaped its root"));

  std::error_code err;
  const auto status = fs::symlink_status(path, err);
  if (status.type() == fs::file_type::not_found) {
    TRY(makeSnapshot(ctx, snapshot.Path, path, head));
  } else if (err) {
    return base::fail("integration snapshot path is unavailable");
  } else if (status.type() == fs::file_type::directory) {
    TRY(verifyIntegrationSnapshot(ctx, path, head));
  } else {
    return base::fail("integration snapshot replay path is invalid");
  }
  return runner::interfaces::IntegrationSnapshot{.Path = path, .Subpath = subpath, .HeadOID = head};
}

base::Result<> IntegrationSnapshotter::makeSnapshot(const base::Context& ctx, const std::string& worktreePath,
                                                    const std::string& path, const std::string& head) const {
  const std::string parent = base::filepath::dir(path);
  if (!base::makePrivateDir(parent) || !reachedWithoutLinks(parent)) {
    return base::fail("integration snapshot parent is unavailable");
  }
  const TemporaryPath temporary(TRY(reserveTemporaryName(parent)));
  const std::string& building = temporary.path();
  // runGit's guards refuse every transport; the clone reads the worktree
  // through the local one, and only this command may use it (the variable
  // overrides any protocol configuration).
  // --dissociate copies what the worktree's repository borrows, so the
  // snapshot names no host path.
  TRY(snapshotGit(ctx, root_,
                  {"clone", "--quiet", "--no-hardlinks", "--dissociate", "--no-checkout", "--", worktreePath, building},
                  "integration snapshot standalone clone failed", {{"GIT_ALLOW_PROTOCOL", "file"}}));
  TRY(snapshotGit(ctx, building, {"remote", "remove", "origin"}, "integration snapshot remote removal failed"));
  TRY(snapshotGit(ctx, building, {"checkout", "--quiet", "--detach", head},
                  "integration snapshot exact checkout failed"));
  TRY(verifyIntegrationSnapshot(ctx, building, head));
  std::error_code err;
  fs::rename(building, path, err);
  if (err) return base::fail("integration snapshot promotion failed");
  return {};
}

base::Result<> IntegrationSnapshotter::Cleanup(std::string_view executionUUID, std::string_view testID) {
  if (root_.empty()) return base::fail("integration snapshotter is unavailable");
  const std::string subpath = TRY(integrationSnapshotSubpath(executionUUID, testID));
  return removeTree(TRY(snapshotPath(subpath, kCleanupEscaped)), kCleanupEscaped);
}

base::Result<> IntegrationSnapshotter::CleanupExecution(std::string_view executionUUID) {
  if (root_.empty()) return base::fail("integration snapshotter is unavailable");
  if (!runnerprotocol::kSafeOpaqueIdentifierPattern.matches(executionUUID)) {
    return base::fail("integration snapshot identity is invalid");
  }
  const std::string subpath = std::string(kSnapshotDirectory) + "/" + std::string(executionUUID);
  return removeTree(TRY(snapshotPath(subpath, kCleanupEscaped)), kCleanupEscaped);
}

base::Result<std::string> IntegrationSnapshotter::snapshotPath(std::string_view subpath,
                                                               std::string_view escapeError) const {
  const std::string path = base::filepath::join({root_, subpath});
  if (!repositories::insideRoots(path, {root_})) return base::fail(escapeError);
  return path;
}

}  // namespace runner::integration
