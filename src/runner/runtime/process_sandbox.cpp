/*
 * Turns a chosen sandbox backend and one run's paths into the program, arguments, working
 * directory and inherited files that start the agent runtime. A caller resolves a backend name
 * with selectProcessSandbox, asks runtimeLifetime how the child's processes are to end, and then
 * has runtimeCommand build the launch form. The requireNamespaces answer reaches the arguments
 * through RuntimeCommandInput, since runtimeCommand does not work it out itself. No process is
 * started here and no state is kept between calls; what goes wrong comes back as a coded error.
 */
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
#include "runnertools/workspace_root.h"

namespace runner::runtime {
namespace {

constexpr std::string_view kUnavailable = "runtime_process_sandbox_unavailable";
constexpr std::string_view kInvalid = "runtime_process_sandbox_invalid";

// The first descriptor after the standard ones: the form's inheritedFiles.
constexpr int kBubblewrapSeccompFd = 3;

// Compared with whole paths, not as prefixes: "/tmp" gets no "--dir", but "/tmp/run" still does,
// because the fixed options provide the parent and not what lies below it.
constexpr auto kProvidedDirectories =
    std::to_array<std::string_view>({"/bin", "/dev", "/etc", "/lib", "/lib64", "/proc", "/tmp", "/usr"});

base::Error invalid(std::string_view summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic(std::string(kInvalid), summary, std::move(cause));
}

// Builds the helper's own options first and the runtime's command last, behind "--". The workspace
// must already be canonical, as it serves both as the granted path and as the working directory.
RuntimeCommandForm landlockForm(const RuntimeCommandInput& in, const std::string& workspace) {
  RuntimeCommandForm form{in.processSandbox.path, {"--workspace", workspace, "--scratch", in.scratch}, workspace};
  // Goes in at the front, so the option stays ahead of "--" wherever the later ones are appended.
  if (in.requireNamespaces) form.args.insert(form.args.begin(), "--require-namespaces");
  // Only this run's socket: every other Unix socket of the host, another
  // session's in the control root included, stays out of its view.
  if (!in.socketPath.empty()) form.args.insert(form.args.end(), {"--control-socket", in.socketPath});
  // Hidden as the bubblewrap form masks them.
  for (std::string_view entry : runnertools::kPrivateMetadataNames)
    form.args.insert(form.args.end(), {"--deny-entry", std::string(entry)});
  // Has to come last: what follows "--" is the command, so an option appended after it would go to
  // the runtime instead of the helper.
  form.args.insert(form.args.end(), {"--", in.commandPath});
  return form;
}

// The order of the arguments matters, because bubblewrap carries out its file system options in
// the order given: the base first, then the workspace bind, then whatever is laid over it.
base::Result<RuntimeCommandForm> bubblewrapForm(const RuntimeCommandInput& in, const std::string& workspace) {
  // Bubblewrap itself starts in "/"; the runtime's directory is set by "--chdir" at the end, as
  // /workspace exists only inside the sandbox.
  RuntimeCommandForm form{in.processSandbox.path, {}, "/"};
  // The runtime has no memory limit of its own: its file systems in memory
  // get the bound each of its commands runs under.
  const int64_t memory = runnertools::defaultCommandSandboxConfig().MemoryBytes;
  form.args = runnertools::bubblewrapBaseOptions(kRuntimeHostname, memory);
  // The agent runtime's own installation, which the Landlock form grants too.
  form.args.insert(form.args.end(),
                   {"--ro-bind-try", std::string(kRuntimeDirectory), std::string(kRuntimeDirectory), "--bind",
                    workspace, "/workspace"});
  const auto hardening = runnertools::bubblewrapHardening(in.deviceBinds, memory, kBubblewrapSeccompFd);
  form.args.insert(form.args.end(), hardening.begin(), hardening.end());
  // The first entry of inheritedFiles becomes descriptor 3, the number given to
  // bubblewrapHardening above. Another file pushed before it would shift the filter to 4 and break
  // that match.
  form.inheritedFiles.push_back(runnertools::bubblewrapSeccompFilter());
  // The masks must follow the bind of the workspace; placed earlier, they would be covered by it.
  // One entry that cannot be masked fails the whole form, so no run starts with it exposed.
  for (std::string_view entry : runnertools::kPrivateMetadataNames) {
    auto mask = TRY(runtimePrivateMask(workspace, entry));
    form.args.insert(form.args.end(), mask.begin(), mask.end());
  }
  if (!in.socketPath.empty()) {
    // Only this run's socket: the control root holds every concurrent
    // session's socket, and a writable view of it would let this child
    // replace another run's socket and receive its calls and token.
    auto dirs = runtimeSandboxDirectoryArguments(base::filepath::dir(in.socketPath));
    // The parents come before the socket's bind, which needs a place to be mounted in.
    form.args.insert(form.args.end(), dirs.begin(), dirs.end());
    // Read-only: connecting needs no write, and the child may not change
    // the socket's mode or owner.
    form.args.insert(form.args.end(), {"--ro-bind", in.socketPath, in.socketPath});
  }
  form.args.insert(form.args.end(), {"--chdir", "/workspace", "--", in.commandPath});
  return form;
}

}  // namespace

// An unknown name fails before the PATH lookup. The returned kind is the normalised name, so "
// Landlock " yields "landlock" and the plain comparisons further down work.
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

base::Result<RuntimeLifetime> runtimeLifetime(const ProcessSandbox& sandbox, bool withoutNamespaces) {
  if (sandbox.kind == kBubblewrapKind) return RuntimeLifetime{.underReaper = runnertools::setuidProgram(sandbox.path)};
  // Any kind other than the two backends counts as the plain form, the empty kind included.
  if (sandbox.kind != kLandlockKind) return RuntimeLifetime{.underReaper = true};
  // The operator's opt-in is read only once the helper turns out to make no namespaces. Setting it
  // therefore changes nothing for a helper that makes them: that one is still told to require
  // them.
  if (runnertools::landlockHelperMakesNamespaces(sandbox.path)) return RuntimeLifetime{.requireNamespaces = true};
  if (!withoutNamespaces) {
    return base::fail(newDiagnostic(std::string(kUnavailable),
                                    "hosted runner process sandbox is not allowed without namespaces",
                                    runnertools::withoutNamespacesRefused()));
  }
  return RuntimeLifetime{.underReaper = true};
}

base::Result<RuntimeCommandForm> runtimeCommand(const RuntimeCommandInput& in) {
  // The plain form takes worktreePath as it stands, without resolving links or checking that it is
  // a directory.
  if (in.processSandbox.path.empty()) return RuntimeCommandForm{in.commandPath, {}, in.worktreePath};
  const std::string workspace = TRY(canonicalRuntimeWorkspace(in.worktreePath));
  if (in.processSandbox.kind == kLandlockKind) {
    if (base::trimSpace(in.scratch).empty()) {
      return base::fail(newDiagnostic(std::string(kUnavailable), "hosted runtime scratch is unavailable"));
    }
    return landlockForm(in, workspace);
  }
  // A non-empty path with any kind but "landlock" ends up here, so a new backend needs its own
  // branch above.
  return bubblewrapForm(in, workspace);
}

base::Result<std::string> canonicalRuntimeWorkspace(const std::string& path) {
  auto absolute = base::filepath::abs(path);
  if (!absolute) return base::fail(invalid("runtime workspace path is invalid", absolute.error()));
  char resolved[PATH_MAX];
  // Resolves links up front, so that the sandbox options name the real directory and not a link to
  // it. It also fails on a missing path, which is why absence is reported as "unavailable" and not
  // by the stat below.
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
  auto mask = runnertools::privateEntryMask(workspace, name);
  if (!mask) {
    return base::fail(invalid(mask.error().text(), mask.error().firstCause()));
  }
  return std::move(*mask);
}

std::vector<std::string> runtimeSandboxDirectoryArguments(std::string_view dir) {
  std::vector<std::string> args;
  std::string path;
  const std::string cleaned = base::filepath::clean(dir);
  size_t start = 0;
  // For "/run/a" (size 6) start goes 0, 1, 5, 7: an empty piece before the first slash is skipped,
  // then "/run" and "/run/a" are added, and 7 ends the loop. Where no slash is left, min() turns
  // npos into the size, so the last piece is taken too.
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
