#include "runner/runtime/process_sandbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/oserror.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "runner/diagnostics.h"
#include "runnertools/bubblewrap_hardening.h"
#include "runnertools/command_sandbox.h"

namespace runner::runtime {
namespace {

constexpr std::string_view kUnavailable = "runtime_process_sandbox_unavailable";
constexpr std::string_view kInvalid = "runtime_process_sandbox_invalid";

// The fixed options; "{workspace}" stands for the canonical workspace,
// "{tmp-size}" for the size of /tmp (runnertools::tmpOptions).
constexpr auto kBubblewrapArguments = std::to_array<std::string_view>({
    "--unshare-user",
    "--unshare-pid",
    "--unshare-ipc",
    "--unshare-uts",
    "--unshare-cgroup-try",
    "--die-with-parent",
    "--new-session",
    "--disable-userns",
    "--cap-drop",
    "ALL",
    "--hostname",
    kRuntimeHostname,
    "--ro-bind",
    "/usr",
    "/usr",
    "--ro-bind-try",
    "/bin",
    "/bin",
    "--ro-bind-try",
    "/lib",
    "/lib",
    "--ro-bind-try",
    "/lib64",
    "/lib64",
    "--ro-bind-try",
    "/opt/quarnel-agent-runner",
    "/opt/quarnel-agent-runner",
    "--dir",
    "/etc",
    "--ro-bind-try",
    "/etc/ld.so.cache",
    "/etc/ld.so.cache",
    "--ro-bind-try",
    "/etc/ssl",
    "/etc/ssl",
    "--ro-bind-try",
    "/etc/resolv.conf",
    "/etc/resolv.conf",
    "--ro-bind-try",
    "/etc/hosts",
    "/etc/hosts",
    "--ro-bind-try",
    "/etc/nsswitch.conf",
    "/etc/nsswitch.conf",
    "--proc",
    "/proc",
    "--dev",
    "/dev",
    "--size",
    "{tmp-size}",
    "--tmpfs",
    "/tmp",
    "--dir",
    "/tmp/home",
    "--dir",
    "/workspace",
    "--bind",
    "{workspace}",
    "/workspace",
});

// The first descriptor after the standard ones: the form's inheritedFiles.
constexpr int kBubblewrapSeccompFd = 3;

constexpr auto kPrivateEntries = std::to_array<std::string_view>({".git", ".talvendo"});

constexpr auto kProvidedDirectories =
    std::to_array<std::string_view>({"/bin", "/dev", "/etc", "/lib", "/lib64", "/proc", "/tmp", "/usr"});

base::Error invalid(std::string_view summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic(std::string(kInvalid), summary, std::move(cause));
}

RuntimeCommandForm landlockForm(const RuntimeCommandInput& in, const std::string& workspace) {
  RuntimeCommandForm form{in.processSandbox.path, {"--workspace", workspace, "--scratch", in.scratch}, workspace};
  // Only this run's socket: every other Unix socket of the host, another
  // session's in the control root included, stays out of its view.
  if (!in.socketPath.empty()) form.args.insert(form.args.end(), {"--control-socket", in.socketPath});
  // Hidden as the bubblewrap form masks them.
  for (std::string_view entry : kPrivateEntries)
    form.args.insert(form.args.end(), {"--deny-entry", std::string(entry)});
  form.args.insert(form.args.end(), {"--", in.commandPath});
  return form;
}

base::Result<RuntimeCommandForm> bubblewrapForm(const RuntimeCommandInput& in, const std::string& workspace) {
  RuntimeCommandForm form{in.processSandbox.path, {}, "/"};
  // The runtime has no memory limit of its own: its file systems in memory
  // get the bound each of its commands runs under.
  const int64_t memory = runnertools::defaultCommandSandboxConfig().MemoryBytes;
  const std::string tmpSize = runnertools::tmpOptions(memory)[1];
  for (std::string_view arg : kBubblewrapArguments) {
    form.args.emplace_back(arg == "{workspace}" ? workspace : arg == "{tmp-size}" ? tmpSize : arg);
  }
  // After "--dev /dev": private copies over the host's writable nodes.
  form.args.insert(form.args.end(), in.deviceBinds.begin(), in.deviceBinds.end());
  const auto dev = runnertools::devOptions(memory);
  form.args.insert(form.args.end(), dev.begin(), dev.end());
  const auto proc = runnertools::procfsProtection();
  form.args.insert(form.args.end(), proc.begin(), proc.end());
  const auto seccomp = runnertools::seccompOptions(kBubblewrapSeccompFd);
  form.args.insert(form.args.end(), seccomp.begin(), seccomp.end());
  form.inheritedFiles.push_back(runnertools::bubblewrapSeccompFilter());
  for (std::string_view entry : kPrivateEntries) {
    auto mask = TRY(runtimePrivateMask(workspace, entry));
    form.args.insert(form.args.end(), mask.begin(), mask.end());
  }
  if (!in.socketPath.empty()) {
    // Only this run's socket: the control root holds every concurrent
    // session's socket, and a writable view of it would let this child
    // replace another run's socket and receive its calls and token.
    auto dirs = runtimeSandboxDirectoryArguments(base::filepath::dir(in.socketPath));
    form.args.insert(form.args.end(), dirs.begin(), dirs.end());
    // Read-only: connecting needs no write, and the child may not change
    // the socket's mode or owner.
    form.args.insert(form.args.end(), {"--ro-bind", in.socketPath, in.socketPath});
  }
  form.args.insert(form.args.end(), {"--chdir", "/workspace", "--", in.commandPath});
  return form;
}

}  // namespace

base::Result<ProcessSandbox> selectProcessSandbox(std::string_view backendName) {
  const std::string kind = base::toLowerUnicode(base::trimSpace(backendName));
  std::string_view program, label;
  if (kind == kBubblewrapKind) {
    program = kBubblewrapProgram;
    label = "bubblewrap";
  } else if (kind == kLandlockKind) {
    program = kLandlockProgram;
    label = "Landlock helper";
  } else {
    return base::fail(newDiagnostic(std::string(kUnavailable), "hosted runner process sandbox backend is unsupported"));
  }
  auto found = base::lookPath(program);
  if (!found) {
    return base::fail(newDiagnostic(std::string(kUnavailable),
                                    "hosted runner requires the " + std::string(label) + " for child-process isolation",
                                    found.error()));
  }
  return ProcessSandbox{std::move(*found), kind};
}

base::Result<RuntimeCommandForm> runtimeCommand(const RuntimeCommandInput& in) {
  if (in.processSandbox.path.empty()) return RuntimeCommandForm{in.commandPath, {}, in.worktreePath};
  const std::string workspace = TRY(canonicalRuntimeWorkspace(in.worktreePath));
  if (in.processSandbox.kind == kLandlockKind) {
    if (base::trimSpace(in.scratch).empty()) {
      return base::fail(newDiagnostic(std::string(kUnavailable), "hosted runtime scratch is unavailable"));
    }
    return landlockForm(in, workspace);
  }
  return bubblewrapForm(in, workspace);
}

base::Result<std::string> canonicalRuntimeWorkspace(const std::string& path) {
  auto absolute = base::filepath::abs(path);
  if (!absolute) return base::fail(invalid("runtime workspace path is invalid", absolute.error()));
  char resolved[PATH_MAX];
  if (::realpath(absolute->c_str(), resolved) == nullptr) {
    return base::fail(invalid("runtime workspace path is unavailable", base::pathError("realpath", *absolute, errno)));
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0) {
    return base::fail(invalid("runtime workspace must be a directory", base::pathError("stat", resolved, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(invalid("runtime workspace must be a directory"));
  return std::string(resolved);
}

base::Result<std::vector<std::string>> runtimePrivateMask(const std::string& workspace, std::string_view name) {
  const std::string path = base::filepath::join({workspace, name});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::fail(
        invalid("private workspace metadata could not be inspected", base::pathError("lstat", path, errno)));
  }
  const std::string inside = "/workspace/" + std::string(name);
  if (S_ISLNK(st.st_mode)) return base::fail(invalid("private workspace metadata cannot be a symlink"));
  // Read-only: nothing of the entry's name can be made there either.
  if (S_ISDIR(st.st_mode)) return std::vector<std::string>{"--tmpfs", inside, "--remount-ro", inside};
  // Read-only, so that the child cannot change the host's /dev/null
  // through the entry.
  if (S_ISREG(st.st_mode)) return std::vector<std::string>{"--ro-bind", "/dev/null", inside};
  return base::fail(invalid("private workspace metadata has an unsupported type"));
}

std::vector<std::string> runtimeSandboxDirectoryArguments(std::string_view dir) {
  std::vector<std::string> args;
  std::string path;
  const std::string cleaned = base::filepath::clean(dir);
  size_t start = 0;
  while (start <= cleaned.size()) {
    const size_t end = std::min(cleaned.find('/', start), cleaned.size());
    if (end > start) {
      path += "/" + cleaned.substr(start, end - start);
      if (std::ranges::find(kProvidedDirectories, path) == kProvidedDirectories.end()) {
        args.insert(args.end(), {"--dir", path});
      }
    }
    start = end + 1;
  }
  return args;
}

}  // namespace runner::runtime
