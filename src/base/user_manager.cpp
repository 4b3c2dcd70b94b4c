#include "base/user_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/format.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"

namespace base {
namespace {

constexpr std::string_view kScopePrefix = "quarnel-sabrel-";

// The manager's programs get what they need to reach it and no more of our
// environment (a scope's holder sits beside the run's processes).
std::vector<std::string> managerEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// The first line of what a program said, for an error.
std::string said(std::string_view text) {
  text = trimSpace(text);
  return std::string(text.substr(0, std::min(text.find('\n'), size_t{300})));
}

Result<std::string> ask(const std::string& program, std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = managerEnvironment();
  options.stdoutLimit = 64 << 10;
  options.stderrLimit = 4 << 10;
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
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return "";
}

// A group the manager named must be the unit's own, under the mount.
Result<std::string> unitGroupPath(std::string_view group, std::string_view unit, const std::string& mount) {
  const size_t slash = group.rfind('/');
  if (!group.starts_with('/') || slash == std::string_view::npos || group.substr(slash + 1) != unit ||
      group.find("/../") != std::string_view::npos || group.find("/./") != std::string_view::npos) {
    return fail("user service manager put scope " + std::string(unit) + " in " + quote(group));
  }
  return mount + std::string(group);
}

void endHolder(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<UserManager> findUserManager() {
  UserManager manager{TRY(lookPath("systemd-run")), TRY(lookPath("systemctl"))};
  auto answer = ask(manager.systemctl, {"--user", "show", "--property=Version", "--value"});
  if (!answer) return fail("user service manager does not answer: " + answer.error().text());
  return manager;
}

const Result<UserManager>& hostUserManager() {
  static const Result<UserManager> found = findUserManager();
  return found;
}

std::string runScopeUnit(std::string_view name) { return std::string(kScopePrefix) + std::string(name) + ".scope"; }

Result<HeldScope> startScope(const UserManager& manager, std::string_view unit, const std::string& mount) {
  // The holder reads a pipe only we write: it ends when we let it go, or
  // with us.
  int in[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(syscallError("pipe2", errno));
  UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return fail(syscallError("pipe2", errno));
  UniqueFd errRead(err[0]), errWrite(err[1]);
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return fail(pathError("open", "/dev/null", errno));
  const std::string cat = TRY(lookPath("cat"));
  SpawnSettings settings;
  settings.stdio = {inRead.get(), null.get(), errWrite.get()};
  const std::vector<std::string> args = {"systemd-run", "--user", "--scope", "--quiet", "--collect",
                                         "--unit=" + std::string(unit), "--", cat};
  const pid_t holder = TRY(spawnChild(manager.systemdRun, args, managerEnvironment(), settings));
  inRead.reset();
  errWrite.reset();
  const std::string own = groupOf(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + kUserManagerBound;
  for (;;) {
    const std::string group = groupOf(holder);
    if (!group.empty() && group != own) {
      auto path = unitGroupPath(group, unit, mount);
      if (!path) {
        endHolder(holder);
        return fail(path.error());
      }
      UniqueFd dir(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) {
        const int e = errno;
        endHolder(holder);
        return fail(pathError("open", *path, e));
      }
      return HeldScope{std::move(*path), std::move(dir), holder, std::move(inWrite)};
    }
    int status = 0;
    const pid_t done = ::waitpid(holder, &status, WNOHANG);
    if (done == holder) {
      // Refused (a name another scope holds, a manager gone): its words.
      ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
      char buf[1024];
      const ssize_t n = ::read(errRead.get(), buf, sizeof buf);
      const std::string why = n > 0 ? said(std::string_view(buf, static_cast<size_t>(n))) : "";
      return fail("user service manager refused scope " + std::string(unit) + ": " +
                  (why.empty() ? "systemd-run ended with status " + std::to_string(status) : why));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      endHolder(holder);
      return fail("user service manager refused scope " + std::string(unit) + ": no answer within " +
                  std::to_string(kUserManagerBound.count()) + "s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::string> scopeGroupPath(const UserManager& manager, std::string_view unit, const std::string& mount) {
  auto answer = ask(manager.systemctl, {"--user", "show", "--property=ControlGroup", "--value", "--", std::string(unit)});
  if (!answer) return fail("user service manager: " + answer.error().text());
  const std::string group(trimSpace(*answer));
  if (group.empty()) return std::string();
  return unitGroupPath(group, unit, mount);
}

}  // namespace base
