#include "base/run_cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/oserror.h"
#include "base/proc_stat.h"
#include "base/format.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace base {
namespace {

constexpr std::string_view kPlaceName = "quarnel-sabrel";
constexpr size_t kProcFileBound = 1 << 20;

using Clock = std::chrono::steady_clock;

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

Result<std::string> readProcFile(const std::string& path) {
  auto text = readFileBounded(path, kProcFileBound);
  if (!text) return fail(text.error());
  return *text;
}

// The mount point field of mountinfo unescapes \040 and friends.
std::string unescapeMountPath(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mount point of the first cgroup2 mount whose root is the hierarchy's
// own ("/"), or "".
std::string cgroup2Mount(std::string_view mountinfo) {
  for (std::string_view line : lines(mountinfo)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto after = splitFields(line.substr(dash + 3));
    if (after.empty() || after[0] != "cgroup2") continue;
    const auto fields = splitFields(line.substr(0, dash));
    if (fields.size() < 5 || fields[3] != "/") continue;
    return unescapeMountPath(fields[4]);
  }
  return "";
}

// Our own group in the v2 hierarchy, from the "0::" line; "" when none.
std::string ownCgroup(std::string_view cgroups) {
  for (std::string_view line : lines(cgroups)) {
    if (line.starts_with("0::")) return std::string(line.substr(3));
  }
  return "";
}

Result<> writeFileAt(int dir, const char* name, std::string_view text, const std::string& groupPath) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", groupPath + "/" + name, errno));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return fail(pathError("write", groupPath + "/" + name, errno));
  }
  return {};
}

Result<> writeGroupFile(const std::string& groupPath, const char* name, std::string_view text) {
  UniqueFd dir(::open(groupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(pathError("open", groupPath, errno));
  return writeFileAt(dir.get(), name, text, groupPath);
}

bool hasFile(const std::string& groupPath, const char* name) {
  return ::access((groupPath + "/" + name).c_str(), F_OK) == 0;
}

// The value of key in a cgroup.events text ("populated 1\nfrozen 0\n").
std::string eventValue(std::string_view events, std::string_view key) {
  for (std::string_view line : lines(events)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return "";
}

// Waits until cgroup.events says key is value: the kernel wakes a poll for
// POLLPRI on each change; a short poll bound covers a missed wake-up.
Result<bool> awaitEvent(const std::string& groupPath, std::string_view key, std::string_view value,
                        std::chrono::milliseconds bound) {
  const std::string file = groupPath + "/cgroup.events";
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(pathError("open", file, errno));
  const auto deadline = Clock::now() + bound;
  for (;;) {
    char buf[256];
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n < 0) return fail(pathError("read", file, errno));
    if (eventValue(std::string_view(buf, static_cast<size_t>(n)), key) == value) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {fd.get(), POLLPRI, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

// The group at path and every group under it, the deepest last.
std::vector<std::string> groupsUnder(const std::string& path) {
  std::vector<std::string> groups{path};
  for (size_t i = 0; i < groups.size(); ++i) {
    DIR* dir = ::opendir(groups[i].c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
      groups.push_back(groups[i] + "/" + std::string(name));
    }
    ::closedir(dir);
  }
  return groups;
}

Result<std::vector<pid_t>> processesUnder(const std::string& path) {
  std::vector<pid_t> pids;
  for (const std::string& group : groupsUnder(path)) {
    auto text = readProcFile(group + "/cgroup.procs");
    // A threaded group refuses its cgroup.procs; its threads' ids name
    // their processes as well to kill().
    if (!text && !isNotExist(text.error())) text = readProcFile(group + "/cgroup.threads");
    if (!text) {
      if (isNotExist(text.error())) continue;  // removed under the walk
      return fail(text.error());
    }
    for (std::string_view line : lines(*text)) {
      if (line.empty()) continue;
      pid_t pid = 0;
      for (char c : line) pid = pid * 10 + (c - '0');
      pids.push_back(pid);
    }
  }
  return pids;
}

std::string pidList(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) out += (out.empty() ? "" : " ") + std::to_string(pid);
  return out;
}

// Frozen, a tree forks no more while it is killed. A kernel without the
// freezer (before 5.2), or a group that does not freeze in time, is killed
// as it is: the kill is repeated until the group is empty.
void freeze(const std::string& path) {
  if (!hasFile(path, "cgroup.freeze")) return;
  if (!writeGroupFile(path, "cgroup.freeze", "1")) return;
  (void)awaitEvent(path, "frozen", "1", kRunGroupFreezeBound);  // see above
}

Result<> killAll(const std::string& path) {
  if (hasFile(path, "cgroup.kill")) return writeGroupFile(path, "cgroup.kill", "1");
  for (pid_t pid : TRY(processesUnder(path))) ::kill(pid, SIGKILL);
  return {};
}

Result<> killAndAwaitEmpty(const std::string& path) {
  const auto deadline = Clock::now() + kRunGroupEmptyBound;
  for (;;) {
    TRY(killAll(path));
    if (hasFile(path, "cgroup.freeze")) TRY(writeGroupFile(path, "cgroup.freeze", "0"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const bool empty = TRY(awaitEvent(path, "populated", "0", std::min(left, std::chrono::milliseconds(500))));
    if (empty) return {};
    if (Clock::now() >= deadline) {
      auto left = processesUnder(path);
      return fail("control group " + path + " still holds processes " +
                  (left ? pidList(*left) : "it cannot list: " + left.error().text()));
    }
  }
}

// Killed and thawed, until the group is empty or the bound passed. A group
// removed under us (a service manager removes an empty scope itself) is
// empty.
Result<> killUntilEmpty(const std::string& path) {
  auto killed = killAndAwaitEmpty(path);
  if (!killed && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return {};
  return killed;
}

Result<> removeGroups(const std::string& path) {
  std::vector<std::string> groups = groupsUnder(path);
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", *it, errno));
  }
  return {};
}

Result<> makePlaceDir(const RunGroupPlace& place) {
  if (::mkdir(place.dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", place.dir, errno));
  return {};
}

}  // namespace

Result<std::string> cgroup2MountPoint() {
  std::string mount = cgroup2Mount(TRY(readProcFile("/proc/self/mountinfo")));
  if (mount.empty()) return fail("no cgroup v2 hierarchy is mounted");
  return mount;
}

namespace {

// Where runs' groups are made directly, or an error saying why not.
Result<std::string> directPlace(const std::string& mount) {
  if (::geteuid() == 0) return mount + "/" + std::string(kPlaceName);
  const std::string own = ownCgroup(TRY(readProcFile("/proc/self/cgroup")));
  const std::string ownDir = mount + (own == "/" ? "" : own);
  if (!own.empty() && ::access(ownDir.c_str(), W_OK) == 0 && ::access((ownDir + "/cgroup.procs").c_str(), W_OK) == 0) {
    return ownDir + "/" + std::string(kPlaceName);
  }
  return fail("cgroup v2 group " + ownDir + " is not delegated to this user");
}

}  // namespace

Result<RunGroupPlace> runGroupSearchPlace() {
  const std::string mount = TRY(cgroup2MountPoint());
  if (auto dir = directPlace(mount)) return RunGroupPlace{*dir, std::nullopt, ""};
  return RunGroupPlace{"", std::nullopt, userSliceDir(mount, ::geteuid())};
}

Result<RunGroupPlace> findRunGroupPlace() {
  const std::string mount = TRY(cgroup2MountPoint());
  auto dir = directPlace(mount);
  if (dir) return RunGroupPlace{*dir, std::nullopt, ""};
  // The manager the command limits already go through makes a scope per run.
  const Result<UserManager> manager = hostUserManager();
  if (manager) return RunGroupPlace{"", *manager, userSliceDir(mount, ::geteuid())};
  return fail(dir.error().text() + "; " + manager.error().text());
}

Result<> validateRunGroupName(std::string_view name) {
  const bool charsOk = std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!charsOk || name.empty() || name.size() > 128 || name == "." || name == ".." || name.starts_with("cgroup.")) {
    return fail("invalid control group name " + quote(name));
  }
  return {};
}

std::string runGroupName(std::string_view execution, std::string_view worktree) {
  std::string name(execution);
  if (!worktree.empty()) name.append(".").append(worktree);
  if (validateRunGroupName(name)) return name;
  // Ids a group cannot be named by (too long together, a ':', a kernel
  // file's prefix) still get one, named by their digest.
  std::string both(execution);
  both.push_back('\0');
  both.append(worktree);
  return "run-" + sha256Hex(both).substr(0, 40);
}

Result<RunGroup> RunGroup::create(const RunGroupPlace& place, std::string_view name) {
  TRY(validateRunGroupName(name));
  if (place.manager) {
    // No look for one already there: a run may have made a look-alike of a
    // later run's name, and a unit the manager holds it refuses itself.
    const std::string unit = runScopeUnit(name);
    RunGroup group("", UniqueFd());
    group.manager_ = place.manager;
    group.scopesUnder_ = place.scopesUnder;
    group.unit_ = unit;
    return group;
  }
  TRY(makePlaceDir(place));
  const std::string path = place.dir + "/" + std::string(name);
  if (::mkdir(path.c_str(), 0755) != 0) {
    if (errno == EEXIST) return fail("control group " + path + " is already taken");
    return fail(pathError("mkdir", path, errno));
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    ::rmdir(path.c_str());
    return fail(pathError("open", path, err));
  }
  // Owned from here: a failing limit removes the group again.
  RunGroup group(path, std::move(dir));
  TRY(writeFileAt(group.dirFd(), "cgroup.max.depth", std::to_string(kRunGroupMaxDepth), path));
  TRY(writeFileAt(group.dirFd(), "cgroup.max.descendants", std::to_string(kRunGroupMaxDescendants), path));
  return group;
}

RunGroup& RunGroup::operator=(RunGroup&& other) noexcept {
  if (this != &other) {
    if (owned_) (void)end();  // replaced: ended as the destructor would
    path_ = std::move(other.path_);
    dir_ = std::move(other.dir_);
    manager_ = std::move(other.manager_);
    scopesUnder_ = std::move(other.scopesUnder_);
    unit_ = std::move(other.unit_);
    started_ = other.started_;
    startNote_ = std::move(other.startNote_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

RunGroup::~RunGroup() {
  // An early return of the owner: nothing to report to.
  if (owned_) (void)end();
}

Result<> RunGroup::joinAtStart(ProcessOptions& options) {
  if (!manager_) {
    options.cgroup = dir_.get();
    return {};
  }
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  ScopeLaunch launch = TRY(scopeLaunch(*manager_, unit_, std::move(env)));
  options.launcher = std::move(launch.launcher);
  options.env = std::move(launch.env);
  // The manager itself may hang: the start waits no longer than this.
  options.startBound = kUserManagerBound;
  options.onStarted = [this](pid_t pid, const Context& ctx) { adopt(pid, ctx); };
  // A launcher ended for hanging may have made the scope and left
  // processes there: where it is in it, the scope is the run's and ends
  // with it. One that refused ended by itself, and is never asked.
  options.onUnstarted = [this](pid_t pid) {
    auto mount = cgroup2MountPoint();
    if (!mount) return;
    if (auto path = awaitScopeOf(pid, unit_, *mount, std::chrono::milliseconds(0), Context::background())) {
      started_ = true;
      path_ = std::move(*path);
    }
  };
  return {};
}

void RunGroup::adopt(pid_t pid, const Context& ctx) {
  auto mount = cgroup2MountPoint();
  if (!mount) return;
  auto path = awaitScopeOf(pid, unit_, *mount, kUserManagerBound, ctx);
  if (!path) {
    // Refused, the launcher ended: there is no scope of ours. Otherwise not
    // seen in time: the end looks for it.
    const auto stat = readProcStat(pid);
    started_ = stat && stat->state != 'Z' && stat->state != 'X';
    if (started_) startNote_ = "scope " + unit_ + " not seen: " + path.error().text();
    return;
  }
  started_ = true;
  // Ended with the run all the same; but a start after a killed serve
  // looks for scopes only where the manager keeps this user's.
  if (!path->starts_with(scopesUnder_ + "/")) {
    startNote_ = "scope " + unit_ + " is at " + *path + ", outside " + scopesUnder_ +
                 ", so a later start finds what it leaves by its marks alone";
  }
  UniqueFd dir(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    startNote_ = "scope " + unit_ + ": " + pathError("open", *path, errno).text();
    return;
  }
  path_ = std::move(*path);
  dir_ = std::move(dir);
  (void)writeFileAt(dir_.get(), "cgroup.max.depth", std::to_string(kRunGroupMaxDepth), path_);
  (void)writeFileAt(dir_.get(), "cgroup.max.descendants", std::to_string(kRunGroupMaxDescendants), path_);
}

namespace {

// Every group a search found is ended even when it fell short; the run is
// then still not taken as ended.
Result<GroupEnd> endFound(const ScopeSearch& where) {
  auto ended = endGroupsAt(where.found);
  if (where.incomplete) return fail(*where.incomplete);
  return ended;
}

Result<std::vector<pid_t>> processesFound(const ScopeSearch& where) {
  if (where.incomplete) return fail(*where.incomplete);
  return processesIn(where.found);
}

}  // namespace

ScopeSearch RunGroup::currentPaths() const {
  if (!manager_) return {.found = {path_}};
  if (!started_) return {};
  // Every group of the scope's name: a look-alike the run made where its
  // user may write could hold some of its processes too.
  ScopeSearch search = searchScopeGroups(scopesUnder_, unit_);
  if (!path_.empty() && std::ranges::find(search.found, path_) == search.found.end()) {
    search.found.insert(search.found.begin(), path_);
  }
  return search;
}

Result<std::vector<pid_t>> RunGroup::processes() const { return processesFound(currentPaths()); }

Result<GroupEnd> RunGroup::end() {
  owned_ = false;
  dir_.reset();
  return endFound(currentPaths());
}

std::string RunGroup::takeStartNote() { return std::exchange(startNote_, ""); }

Result<GroupEnd> endRunGroupAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return GroupEnd{};
    return fail(pathError("stat", path, errno));
  }
  // What cannot be listed is ended all the same: cgroup.kill and the
  // group's "populated" need no list.
  auto listed = processesUnder(path);
  GroupEnd ended{.existed = true, .processes = listed ? *listed : std::vector<pid_t>{}};
  if (!listed || !ended.processes.empty()) {
    freeze(path);
    TRY(killUntilEmpty(path));
  }
  TRY(removeGroups(path));
  return ended;
}

namespace {

// Where the group of the run named name may be: one directory, or every
// group of its scope's name.
ScopeSearch groupPathsIn(const RunGroupPlace& place, std::string_view name) {
  if (!validateRunGroupName(name)) return {};  // no group was made under it
  if (place.dir.empty()) return searchScopeGroups(place.scopesUnder, runScopeUnit(name));
  return {.found = {place.dir + "/" + std::string(name)}};
}

}  // namespace

Result<GroupEnd> endGroupsAt(const std::vector<std::string>& paths) {
  GroupEnd all;
  std::optional<Error> failed;
  for (const std::string& path : paths) {
    auto ended = endRunGroupAt(path);
    if (!ended) {
      if (!failed) failed = ended.error();
      continue;
    }
    all.existed = all.existed || ended->existed;
    all.processes.insert(all.processes.end(), ended->processes.begin(), ended->processes.end());
  }
  if (failed) return fail(*failed);
  return all;
}

Result<std::vector<pid_t>> processesIn(const std::vector<std::string>& paths) {
  std::vector<pid_t> pids;
  for (const std::string& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    std::vector<pid_t> more = TRY(processesUnder(path));
    pids.insert(pids.end(), more.begin(), more.end());
  }
  return pids;
}

Result<GroupEnd> endRunGroupIn(const RunGroupPlace& place, std::string_view name) {
  return endFound(groupPathsIn(place, name));
}

Result<GroupEnd> endRunGroup(std::string_view name) {
  auto place = runGroupSearchPlace();
  if (!place) return GroupEnd{};  // no group could have been made
  return endRunGroupIn(*place, name);
}

Result<std::vector<pid_t>> runGroupProcessesIn(const RunGroupPlace& place, std::string_view name) {
  return processesFound(groupPathsIn(place, name));
}

Result<std::vector<pid_t>> runGroupProcesses(std::string_view name) {
  auto place = runGroupSearchPlace();
  if (!place) return std::vector<pid_t>{};  // no group could have been made
  return runGroupProcessesIn(*place, name);
}

Result<std::vector<std::string>> removeSpareRunGroups(const RunGroupPlace& place,
                                                      const std::set<std::string>& inFlight,
                                                      std::chrono::seconds minAge) {
  std::vector<std::string> removed;
  if (place.dir.empty()) return removed;
  DIR* dir = ::opendir(place.dir.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return removed;
    return fail(pathError("open", place.dir, errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (entry->d_type == DT_DIR && name != "." && name != ".." && !inFlight.contains(name)) names.push_back(name);
  }
  ::closedir(dir);
  const time_t now = ::time(nullptr);
  for (const std::string& name : names) {
    const std::string path = place.dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || now - st.st_mtime < minAge.count()) continue;
    auto procs = processesUnder(path);
    if (!procs || !procs->empty()) continue;
    if (removeGroups(path)) removed.push_back(name);
  }
  return removed;
}

}  // namespace base
