/*
 * Finds the user's systemd manager, builds the command prefix that starts a program in a scope of
 * its own, and locates that scope's control group. The tool paths from hostUserManager go into
 * scopeLaunch; once the program is started, awaitScopeOf polls /proc until the process sits in the
 * unit's group. searchScopeGroups asks no manager: it walks the cgroup directories. The unit name
 * ties these steps together and must be the same string in each, since a group is recognised by
 * its last path component. The one state kept between calls is the answer cached in
 * hostUserManager.
 */
#include "base/user_manager.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/oserror.h"
#include "base/proc_stat.h"
#include "base/process.h"
#include "base/strings.h"

namespace base {
namespace {

constexpr std::string_view kScopePrefix = "quarnel-sabrel-";

// systemctl gets what it needs to reach the manager and no more of our
// environment.
std::vector<std::string> managerEnvironment() {
  std::vector<std::string> env;
  // A variable we do not have is left out, not passed on as an empty string.
  for (const char* name : {"PATH", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// The first line of what a program said, for an error.
std::string said(std::string_view text) {
  text = trimSpace(text);
  // With a single line find gives npos, so the min also caps the text at 300 bytes.
  return std::string(text.substr(0, std::min(text.find('\n'), size_t{300})));
}

Result<std::string> ask(const std::string& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = managerEnvironment();
  options.stdoutLimit = 64 << 10;
  options.stderrLimit = 4 << 10;
  // Built on the background context, so a caller's cancellation does not reach the question; the
  // time bound is what cuts it short.
  const auto ctx = Context::withTimeout(Context::background(), kUserManagerBound);
  const ProcessResult result = TRY(runProcess(ctx, options));
  if (!result.success()) {
    const std::string why = said(result.stderrData);
    return fail(result.statusText() + (why.empty() ? "" : ": " + why));
  }
  return result.stdoutData;
}

// The group of a process in the v2 hierarchy ("0::" line), "" when gone.
std::string groupOf(pid_t pid) {
  auto text = readFileBounded("/proc/" + std::to_string(pid) + "/cgroup", 1 << 16);
  if (!text) return "";
  for (std::string_view rest = *text; !rest.empty();) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    // A last line without '\n' has end == rest.size(); the min then empties rest, which ends the
    // loop, instead of removing more than is there.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return "";
}

// A group the manager named must be the unit's own, under the mount.
Result<std::string> unitGroupPath(std::string_view group, std::string_view unit, const std::string& mount) {
  const size_t slash = group.rfind('/');
  // The path is appended to mount as it stands, so "." and ".." components are refused: they could
  // lead to another group than the one named.
  if (!group.starts_with('/') || slash == std::string_view::npos || group.substr(slash + 1) != unit ||
      group.find("/../") != std::string_view::npos || group.find("/./") != std::string_view::npos) {
    return fail("user service manager put scope " + std::string(unit) + " in " + quote(group.substr(0, 300)));
  }
  return mount + std::string(group);
}

}  // namespace

Result<UserManager> findUserManager() {
  UserManager manager{TRY(lookPath("systemd-run")), TRY(lookPath("systemctl"))};
  // The version itself is thrown away; a successful exit is what shows that the manager can be
  // reached.
  auto answer = ask(manager.systemctl, {"--user", "show", "--property=Version", "--value"});
  if (!answer) return fail("user service manager does not answer: " + answer.error().text());
  return manager;
}

Result<UserManager> hostUserManager() {
  // Asked at most once a minute: a manager that went away stops being used
  // (a run it cannot start would fail), one that came back is used again.
  static std::mutex mu;
  // Holds a failure as well as a success, so an absent manager is not asked again on each call
  // either.
  static std::optional<Result<UserManager>> found;
  static std::chrono::steady_clock::time_point asked;
  // Held while the manager is asked: concurrent callers wait for that one answer and then share
  // it.
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (!found || now - asked >= kUserManagerRetry) {
    found = findUserManager();
    asked = now;
  }
  return *found;
}

std::string runScopeUnit(std::string_view name) { return std::string(kScopePrefix) + std::string(name) + ".scope"; }

Result<ScopeLaunch> scopeLaunch(const UserManager& manager, std::string_view unit, std::vector<std::string> env) {
  ScopeLaunch launch;
  // The closing "--" keeps systemd-run from reading the options of the program that follows as its
  // own.
  launch.launcher = {manager.systemdRun, "--user", "--scope", "--quiet", "--collect", "--unit=" + std::string(unit),
                     "--"};
  std::vector<std::string> unset;
  for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    const std::string prefix = std::string(name) + "=";
    const bool had = std::ranges::any_of(env, [&](const std::string& e) { return e.starts_with(prefix); });
    const char* value = ::getenv(name);
    // A value the run brought itself is kept and not unset later; one we lack ourselves can be
    // neither added nor taken out.
    if (had || value == nullptr) continue;
    env.push_back(prefix + value);
    unset.insert(unset.end(), {"-u", name});
  }
  // With only XDG_RUNTIME_DIR added, the launcher ends in "-- <env> -u XDG_RUNTIME_DIR --", so the
  // program after it starts without that variable.
  if (!unset.empty()) {
    launch.launcher.push_back(TRY(lookPath("env")));
    launch.launcher.insert(launch.launcher.end(), unset.begin(), unset.end());
    launch.launcher.push_back("--");
  }
  launch.env = std::move(env);
  return launch;
}

Result<std::string> awaitScopeOf(pid_t pid, std::string_view unit, const std::string& mount,
                                 std::chrono::milliseconds bound, const Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    TRY(ctx.check());
    const std::string group = groupOf(pid);
    const size_t slash = group.rfind('/');
    if (slash != std::string::npos && std::string_view(group).substr(slash + 1) == unit) {
      return unitGroupPath(group, unit, mount);
    }
    // A launcher that ended (refused, say) never gets there.
    const auto stat = readProcStat(pid);
    // The deadline is tested after the group was read, so even a bound of zero gives one look. An
    // empty group means there was no "0::" line to read, which ends the wait at once.
    if (group.empty() || !stat || stat->state == 'Z' || stat->state == 'X' ||
        std::chrono::steady_clock::now() >= deadline) {
      return fail("process " + std::to_string(pid) + " did not reach scope " + std::string(unit));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string userSliceDir(const std::string& mount, uid_t uid) {
  return mount + "/user.slice/user-" + std::to_string(uid) + ".slice";
}

ScopeSearch searchScopeGroups(const std::string& dir, std::string_view unit) {
  ScopeSearch search;
  // Serves as the queue of a breadth-first walk: subgroups are appended while i moves on, each
  // with its depth below dir.
  std::vector<std::pair<std::string, int>> groups{{dir, 0}};
  for (size_t i = 0; i < groups.size(); ++i) {
    // A copy, not a reference: emplace_back below may reallocate groups while path is still in
    // use.
    const auto [path, depth] = groups[i];
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // none, or removed under the walk
      // Only below the top is a refusal passed over; at depth 0 nothing could be searched, so it
      // counts as incomplete.
      if (depth > 0 && (errno == EACCES || errno == EPERM)) continue;
      search.incomplete = pathError("open", path, errno);
      return search;
    }
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
      // A group of that name holds its own groups too: they are ended with it.
      if (name == unit) {
        search.found.push_back(path + "/" + std::string(name));
        continue;
      }
      // Names are compared before this limit applies: with 8 levels, groups at depths 0 to 7 are
      // opened, and a match at depth 8 is still found.
      if (depth + 1 >= kScopeSearchDepth) continue;
      // The size counts groups already walked as well as those waiting, so it bounds the whole
      // search.
      if (groups.size() >= kScopeSearchGroups) {
        ::closedir(d);
        search.incomplete = Error("too many control groups under " + dir + " to look for " + std::string(unit));
        return search;
      }
      groups.emplace_back(path + "/" + std::string(name), depth + 1);
    }
    ::closedir(d);
  }
  return search;
}

Result<std::vector<std::string>> findScopeGroups(const std::string& dir, std::string_view unit) {
  ScopeSearch search = searchScopeGroups(dir, unit);
  // The groups met so far are dropped here; a caller that must end them as well needs
  // searchScopeGroups.
  if (search.incomplete) return fail(*search.incomplete);
  return std::move(search.found);
}

}  // namespace base
