// A cgroup v2 group per run, where this process may make one: every
// process of the run is put in it and found through it, a mark that nothing
// inside can shed (unlike an environment variable, which a process can
// overwrite, hide or leave behind with a fresh environment).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/result.h"
#include "base/user_manager.h"

namespace base {

// Where each run gets a group of its own: a directory of the cgroup v2
// hierarchy this process may make groups under, or (dir empty) a scope the
// user's service manager makes per run (base/user_manager.h).
struct RunGroupPlace {
  std::string dir;
  // With dir empty: the manager that makes the scopes (only needed to make
  // one), and the directory its groups are under, where a scope is looked
  // for (userSliceDir).
  std::optional<UserManager> manager;
  std::string scopesUnder;
};

// Limits of each run's group, so that a run cannot exhaust the hierarchy.
inline constexpr int kRunGroupMaxDepth = 8;
inline constexpr int kRunGroupMaxDescendants = 256;
// How long ending a group waits for it to freeze, and then to empty.
inline constexpr std::chrono::milliseconds kRunGroupFreezeBound{2000};
inline constexpr std::chrono::milliseconds kRunGroupEmptyBound{8000};

// Where run groups can be made: the cgroup2 mount found in
// /proc/self/mountinfo, then, as root, "<mount>/quarnel-sabrel"; otherwise
// "<mount><own cgroup>/quarnel-sabrel" when our own cgroup (the "0::" line
// of /proc/self/cgroup) was delegated to us (we may write its directory and
// its cgroup.procs); otherwise the user's service manager where it answers
// (hostUserManager), its scopes looked for under userSliceDir. The
// directory itself is made by the first create.
// Errors: "no cgroup v2 hierarchy is mounted", "cgroup v2 group <dir> is
// not delegated to this user; <why no manager>", or a read error of /proc.
[[nodiscard]] Result<RunGroupPlace> findRunGroupPlace();

// Where a run's group may be, for a search or a sweep: as
// findRunGroupPlace, but the user's slice (and no manager) whether or not
// the manager answers now, so that nothing waits on it.
[[nodiscard]] Result<RunGroupPlace> runGroupSearchPlace();

// The cgroup v2 mount point from /proc/self/mountinfo. Error: "no cgroup v2
// hierarchy is mounted".
[[nodiscard]] Result<std::string> cgroup2MountPoint();

// Succeeds when name can name a run's group: 1 to 128 of [A-Za-z0-9._-],
// neither "." nor "..", and not starting with "cgroup." (the kernel's own
// files). Error: "invalid control group name \"<name>\"".
[[nodiscard]] Result<> validateRunGroupName(std::string_view name);

// The name of a run's group: its execution and its worktree, the same pair
// that marks its processes. Executions are named again by later claims and
// other serves on the machine may hold one of the same name; the worktree
// is the run's own. "<execution>.<worktree>", or the execution alone for a
// run without a worktree id; where that is no valid name
// (validateRunGroupName), "run-" and 40 hex digits of its SHA-256.
[[nodiscard]] std::string runGroupName(std::string_view execution, std::string_view worktree);

// What ending a group found: whether it existed and the processes it held.
struct GroupEnd {
  bool existed = false;
  std::vector<pid_t> processes;
};

// One run's group. Owns it: the destructor ends and removes what end() has
// not (errors ignored), so that every early return leaves none behind.
// Not thread-safe.
class RunGroup {
 public:
  // Makes <place>/<name> (and the place's directory when missing) and sets
  // its cgroup.max.depth and cgroup.max.descendants. A name already there
  // is another's (a run of the same name still starting or running):
  // "control group <path> is already taken". Other errors name the step.
  // Through a manager, the group is the scope runScopeUnit(name), which the
  // manager makes as the run starts (joinAtStart); a unit of that name it
  // already holds it refuses, and the run does not start.
  [[nodiscard]] static Result<RunGroup> create(const RunGroupPlace& place, std::string_view name);

  RunGroup(RunGroup&& other) noexcept
      : path_(std::move(other.path_)), dir_(std::move(other.dir_)), manager_(std::move(other.manager_)),
        scopesUnder_(std::move(other.scopesUnder_)), unit_(std::move(other.unit_)), started_(other.started_),
        startNote_(std::move(other.startNote_)), owned_(std::exchange(other.owned_, false)) {}
  RunGroup& operator=(RunGroup&& other) noexcept;
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;
  ~RunGroup();

  // The group's directory; through a manager, "" until the run has joined.
  const std::string& path() const { return path_; }
  // An open descriptor of the group's directory, for a child to join it
  // before it executes its program (SpawnSettings::cgroup); -1 through a
  // manager until the run has joined.
  int dirFd() const { return dir_.get(); }
  std::string procsFile() const { return path_ + "/cgroup.procs"; }
  // Sets options so that the child starts in the group: it joins the group
  // itself, or (through a manager) is started by the manager's launcher
  // and its scope's group is taken up (and limited) once it runs; the
  // group must outlive the run and not move meanwhile. Errors:
  // scopeLaunch's.
  [[nodiscard]] Result<> joinAtStart(ProcessOptions& options);
  // Every process of the group and of the groups under it.
  [[nodiscard]] Result<std::vector<pid_t>> processes() const;
  // Ends every process of the group (see endRunGroupAt) and removes it; the
  // group is then no longer owned, whatever the outcome. Through a manager,
  // every group of the scope's name that was found is ended even when the
  // search fell short, which is then the error.
  [[nodiscard]] Result<GroupEnd> end();
  // Through a manager, once the run started: why its scope was not taken up
  // as usual (not seen in time, or where a later start does not look), for
  // the owner to log; "" when it was, and after the first call.
  std::string takeStartNote();

 private:
  RunGroup(std::string path, UniqueFd dir) : path_(std::move(path)), dir_(std::move(dir)), owned_(true) {}
  // The scope's group, once pid (the run's first process) is in it.
  void adopt(pid_t pid, const Context& ctx);
  // Where the group is now: the directory, or the scope's group and every
  // other group of its name (none when the run never started).
  ScopeSearch currentPaths() const;

  std::string path_;
  UniqueFd dir_;
  std::optional<UserManager> manager_;
  std::string scopesUnder_;
  std::string unit_;
  // Through a manager: the run's first process ran, so its scope may be
  // there (and, with path_ empty, was not seen in time).
  bool started_ = false;
  std::string startNote_;
  bool owned_ = false;
};

// Ends the group at path and removes it: freezes it (cgroup.freeze, up to
// kRunGroupFreezeBound for "frozen 1"), kills every process in it
// (cgroup.kill, or SIGKILL to each pid found in it and under it where the
// kernel has no cgroup.kill), thaws it, waits up to kRunGroupEmptyBound for
// "populated 0", then removes its groups, the deepest first. A missing group
// is GroupEnd{existed = false}. Errors: "control group <path> still holds
// processes <pids>", or the step that failed with its path.
[[nodiscard]] Result<GroupEnd> endRunGroupAt(const std::string& path);

// The same for the group of the run named name under place (under a
// manager: every group of its scope's name, found by findScopeGroups
// whether or not the manager answers): for a start after a serve was
// killed. Where name is not valid (validateRunGroupName) or there is no
// such group, there is no group: GroupEnd{existed = false}. A search that
// fell short ends what it found, then fails.
[[nodiscard]] Result<GroupEnd> endRunGroupIn(const RunGroupPlace& place, std::string_view name);
// endRunGroupAt for each path, every one tried; what they held together,
// or the first error.
[[nodiscard]] Result<GroupEnd> endGroupsAt(const std::vector<std::string>& paths);
// The processes of each group at paths and under it (a missing one has
// none).
[[nodiscard]] Result<std::vector<pid_t>> processesIn(const std::vector<std::string>& paths);
// Under findRunGroupPlace(), or, where the manager does not answer now,
// under the user's slice all the same (an earlier serve's scope may be
// there); no group where there is no cgroup v2 mount.
[[nodiscard]] Result<GroupEnd> endRunGroup(std::string_view name);

// The processes in the group of the run named name under place and in the
// groups under it; none where there is no group or name is not valid.
[[nodiscard]] Result<std::vector<pid_t>> runGroupProcessesIn(const RunGroupPlace& place, std::string_view name);
// Where endRunGroup looks.
[[nodiscard]] Result<std::vector<pid_t>> runGroupProcesses(std::string_view name);

// A group younger than this may be another serve's run that is starting.
inline constexpr std::chrono::seconds kSpareRunGroupAge{60};

// Removes the empty groups under place whose run is not in inFlight and
// which are at least minAge old (a younger one may be another serve's run
// that is still starting). Returns the names removed; a group that cannot be
// removed is passed over. A manager removes its empty scopes itself: none.
[[nodiscard]] Result<std::vector<std::string>> removeSpareRunGroups(const RunGroupPlace& place,
                                                                    const std::set<std::string>& inFlight,
                                                                    std::chrono::seconds minAge);

}  // namespace base
