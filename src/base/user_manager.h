// The user's service manager, reached through its own programs
// (systemd-run, systemctl). Where the runner may not make control groups
// itself, it asks the manager for a scope per run: a group of the
// manager's that the runner's user may then look into and end as its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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

// The same, looked for once per process.
[[nodiscard]] const Result<UserManager>& hostUserManager();

// The scope unit that holds the run group named name.
std::string runScopeUnit(std::string_view name);

// A scope the manager made, held open by a process of ours (the manager
// removes a scope once it is empty) until the run's own processes are in
// it.
struct HeldScope {
  std::string path;  // the scope's group under the cgroup v2 mount
  UniqueFd dir;
  pid_t holder = 0;  // our child; kill and reap it to let the scope go
  UniqueFd holderInput;  // the holder ends when this closes
};

// Starts unit as a scope of the manager whose one process is a holder of
// ours, and waits (kUserManagerBound) until the holder is in it. mount is
// the cgroup v2 mount point. Errors: "user service manager refused scope
// <unit>: <what systemd-run said>", "user service manager put scope <unit>
// in <group>" (not a group of that name), or the step that failed.
[[nodiscard]] Result<HeldScope> startScope(const UserManager& manager, std::string_view unit,
                                           const std::string& mount);

// The group of unit under the cgroup v2 mount, as the manager names it;
// "" when the unit is not loaded (never started, or ended and collected).
// Errors: the manager's failure, or a group not named after the unit.
[[nodiscard]] Result<std::string> scopeGroupPath(const UserManager& manager, std::string_view unit,
                                                 const std::string& mount);

}  // namespace base
