// The local Git state of a worktree and the local identities of a worktree,
// its repository and its executor. Git runs with the repository's
// program-naming settings switched off (hooks, fsmonitor, filter drivers,
// transports),
// because whoever works in the worktree can write that configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/git_command.h"
#include "base/json_record.h"
#include "base/result.h"

namespace gitwork {

// The most combined output one Git command may print.
inline constexpr size_t kGitOutputLimit = 1 << 20;

struct Snapshot {
  std::string Root;       // top-level directory of the worktree
  std::string GitDir;     // absolute; a linked worktree's own directory
  std::string CommonDir;  // absolute common Git directory
  std::string BranchRef;  // e.g. "refs/heads/main"
  std::string HeadOID;    // empty on a branch without commits
  std::string ObjectFormat;
  bool Dirty = false;  // staged, unstaged or untracked changes
  std::optional<int64_t> AheadCount;
  std::optional<int64_t> BehindCount;

  // The form the ticket-work commands print; GitDir and CommonDir stay out.
  static constexpr auto kFields = std::make_tuple(
      base::json::field("root", &Snapshot::Root, base::json::OmitEmpty),
      base::json::field("branch_ref", &Snapshot::BranchRef),
      base::json::field("head_oid", &Snapshot::HeadOID, base::json::OmitEmpty),
      base::json::field("object_format", &Snapshot::ObjectFormat),
      base::json::field("dirty", &Snapshot::Dirty),
      base::json::field("ahead_count", &Snapshot::AheadCount, base::json::OmitEmpty),
      base::json::field("behind_count", &Snapshot::BehindCount, base::json::OmitEmpty));
};

// The Snapshot of the worktree that holds dir. With a non-empty baseRef and
// a HEAD commit, the ahead and behind counts are taken against baseRef; a
// base Git cannot resolve leaves them absent. Git runs under seal: the
// developer's own (their global excludes make no file dirty) unless the
// caller, as the runner for its worktrees, names localGitSeal. Errors:
//   "not a Git worktree: <git error>"
//   "detached HEAD is not supported; checkout a ticket branch"
//   the git error of the Git-directory, object-format and status steps
[[nodiscard]] base::Result<Snapshot> Inspect(const base::Context& ctx, std::string_view dir, std::string_view baseRef,
                                             const base::GitSeal& seal = base::userGitSeal());

struct Identity {
  std::string repositoryFingerprint;  // talvendo.repositoryFingerprint
  std::string executor;               // <user config>/quarnel-sabrel/executor-id
  std::string worktree;               // <GitDir>/talvendo/worktree-id
};

// Reads each identity, creating any that is missing (32 lower-case hex
// characters); an identity that already holds text is never replaced.
// REQUIRES: snapshot is Inspect's result for dir.
[[nodiscard]] base::Result<Identity> EnsureIdentity(const base::Context& ctx, std::string_view dir,
                                                    const Snapshot& snapshot);

// Runs `git -C <dir> <guards> <extraGuards> <args...>` through the
// base::kGitWorktree profile, which switches hooks, fsmonitor and every
// transport off, in seal's environment (the developer's: their global and
// the system's configuration apply, no inherited variable steers Git);
// extraGuards (configGuards) switch off what the configuration names. git is
// looked up as runProcess looks up every program: one found through a
// relative $PATH entry is passed over. Returns the combined output, trimmed.
// Errors (the args joined by blanks):
//   "git <args>: <failure>: <trimmed output>"   (not started, exit, killed)
//   "git <args>: git output exceeded local bound"  (over kGitOutputLimit)
[[nodiscard]] base::Result<std::string> git(const base::Context& ctx, std::string_view dir,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& extraGuards = {},
                                            const base::GitSeal& seal = base::userGitSeal());

// The arguments of the `git config` query whose NUL-separated output
// guardsForConfigNames reads.
const std::vector<std::string>& guardedConfigQuery();

// The "-c" arguments for the names that guardedConfigQuery listed (see
// configGuards); fails for a name that "-c" cannot carry.
[[nodiscard]] base::Result<std::vector<std::string>> guardsForConfigNames(std::string_view names);

// The "-c" arguments that switch off what the configuration of dir names per
// name: every filter driver (a clean filter is a program `git status` may
// run) and every transport allowed by a protocol.<name>.allow (a partial
// clone fetches missing objects on its own), read under seal and kept in
// sharedConfigGuardCache while the files Git reads for it are unchanged.
// Fails with the git error, or "<filter|protocol> name <q> cannot be
// switched off" for a name that "-c" cannot carry (with "=" or a line break).
[[nodiscard]] base::Result<std::vector<std::string>> configGuards(const base::Context& ctx, std::string_view dir,
                                                                  const base::GitSeal& seal = base::userGitSeal());

// 32 lower-case hexadecimal characters from the system's secure source.
[[nodiscard]] base::Result<std::string> randomID();

// The identity in path (trimmed) when it holds text; else a new one written
// there with a newline, mode 0600, its directory made 0700. Both under the
// lock of "<path>.lock", the one the runner takes over its executor-id.
[[nodiscard]] base::Result<std::string> ensureIDFile(const std::string& path);

}  // namespace gitwork
