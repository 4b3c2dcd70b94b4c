// The user's service manager, reached through its own programs
// (systemd-run, systemctl). Where the runner may not make control groups
// itself, it asks the manager for a scope per run, which the manager moves
// the run into (a user may not move a process out of a login session's
// group itself): a group the runner's user may then look into and end as
// its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/result.h"

namespace base {

struct UserManager {
  std::string systemdRun;  // absolute paths
  std::string systemctl;
};

// How long one question to the manager may take.
inline constexpr std::chrono::seconds kUserManagerBound{10};

// systemd-run and systemctl found on $PATH, once the manager answers
// (`systemctl --user show --property=Version`). Errors: lookPath's, or
// "user service manager does not answer: <what systemctl said>".
[[nodiscard]] Result<UserManager> findUserManager();

// The same, looked for again once what was found is kUserManagerRetry old.
inline constexpr std::chrono::seconds kUserManagerRetry{60};
[[nodiscard]] Result<UserManager> hostUserManager();

// The scope unit that holds the run group named name.
std::string runScopeUnit(std::string_view name);

// How a run starts in the scope unit: the programs that run before its own
// (ProcessOptions::launcher) and its environment. systemd-run makes the
// scope with the child in it, then runs the rest; what it needs to reach
// the manager (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, from ours) is
// added to env for it and taken out again by env(1) before the rest runs,
// unless env already had it. Errors: lookPath's for env.
struct ScopeLaunch {
  std::vector<std::string> launcher;
  std::vector<std::string> env;
};
[[nodiscard]] Result<ScopeLaunch> scopeLaunch(const UserManager& manager, std::string_view unit,
                                              std::vector<std::string> env);

// The group of process pid under the cgroup v2 mount once the manager has
// moved it into unit's scope, waited for up to bound or until ctx ends.
// Errors: "process <pid> did not reach scope <unit>", ctx's error, or a
// group not named after the unit.
[[nodiscard]] Result<std::string> awaitScopeOf(pid_t pid, std::string_view unit, const std::string& mount,
                                               std::chrono::milliseconds bound, const Context& ctx);

// Where a user's manager keeps its groups: "<mount>/user.slice/user-<uid>.slice".
std::string userSliceDir(const std::string& mount, uid_t uid);

// Every group named unit under dir, as the kernel shows them, so that a
// scope is found whether or not the manager answers; none when there is
// none (or no dir). The run's own scope is among them; a run may have made
// look-alikes where its user may write, which a caller ends too (they are
// that user's). A group below dir that cannot be listed is passed over: a
// run of the same user that hides its processes there could as well have
// moved them out of its scope. At most kScopeSearchDepth levels and
// kScopeSearchGroups groups are looked at; past that, or when dir cannot
// be listed, the search is incomplete ("too many control groups under
// <dir> to look for <unit>", or the open that failed) and found holds what
// was met before, for a caller to end before it fails.
inline constexpr int kScopeSearchDepth = 8;
inline constexpr size_t kScopeSearchGroups = 100000;
struct ScopeSearch {
  std::vector<std::string> found;
  std::optional<Error> incomplete;
};
[[nodiscard]] ScopeSearch searchScopeGroups(const std::string& dir, std::string_view unit);
// The same, failing when the search is incomplete.
[[nodiscard]] Result<std::vector<std::string>> findScopeGroups(const std::string& dir, std::string_view unit);

}  // namespace base
