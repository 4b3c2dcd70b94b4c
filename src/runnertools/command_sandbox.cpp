/*
 * Runs a command confined by bubblewrap or the Landlock helper and turns what happened into a
 * result or a coded refusal. Run first validates the specification, then has launch build the
 * argument list, then starts it with CommandOutput collecting the streams. The validated command
 * supplies resolved paths while the specification still supplies arguments and variables, so
 * launch needs both from the same call. Copies of a runner share one record of processes left
 * behind; helper paths and namespace answers are kept for the whole process. The remaining
 * functions choose a backend for the host and test it with a trial command.
 */
#include "runnertools/command_sandbox.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/tree.h"
#include "logging/logger.h"
#include "runnerprotocol/patterns.h"
#include "runnertools/bubblewrap_hardening.h"
#include "runnertools/workspace_root.h"

extern char** environ;

namespace runnertools {
namespace {

namespace fp = base::filepath;

using std::chrono::nanoseconds;

// These bounds are inclusive: 16 roots are accepted and 17 refused. What goes over is refused
// whole, not cut down to fit.
constexpr size_t kMaxReadOnlyRoots = 16;
constexpr size_t kMaxVariables = 16;
constexpr size_t kMaxPathEntries = 8;
// Applies to variables other than PATH, which is bounded by its number of entries and by the total
// below.
constexpr size_t kMaxValueBytes = 32768;
constexpr size_t kMaxEnvironmentBytes = 131072;
// bubblewrap reports a command ended by signal N as exit status 128+N.
constexpr int kBubblewrapCpuLimitStatus = 128 + SIGXCPU;

// Whole seconds rounded up and at least 1: 1500 ms gives 2, and 1 ns gives 1.
int64_t cpuLimitSeconds(std::chrono::nanoseconds timeout) {
  return std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(timeout).count(), 1);
}

// SIGXCPU (or bubblewrap's 128+SIGXCPU) is only the CPU limit when the
// command's processes spent about that much CPU time: a command can exit
// with status 152 or raise SIGXCPU itself. The kernel's accounting and the
// reported usage differ slightly, hence the margin.
bool reachedCpuLimit(const base::ProcessResult& ran, std::string_view backend, std::chrono::nanoseconds timeout) {
  // Status 152 is read as the signal under bubblewrap alone; under the Landlock backend it remains
  // the command's own exit status.
  const bool xcpu =
      ran.signal == SIGXCPU || (backend == kBubblewrapBackend && ran.exitCode == kBubblewrapCpuLimitStatus);
  const auto limit = std::chrono::seconds(cpuLimitSeconds(timeout));
  // At least nine tenths of the limit must have been used: with a limit of 10 s, 9 s of CPU time
  // is enough and 8 s is not. Multiplying both sides avoids a division.
  return xcpu && ran.cpuTime * 10 >= limit * 9;
}
// The two numbers must match the order in which Run queues the memory files, options first and
// filter second; swapping either side makes bubblewrap read the filter as options.
constexpr int kBubblewrapOptionsFd = 3;
constexpr int kBubblewrapSeccompFd = 4;

// The launchers are started by absolute path: PATH is the fixed one below,
// which is also what a command under the Landlock helper (which keeps this
// environment) gets, as under bubblewrap.
const char* const kLauncherVariables[] = {"LANG", "LC_ALL", "LC_CTYPE", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
constexpr const char kCommandPath[] = "/usr/local/bin:/usr/bin:/bin";
const char* const kLauncherOnlyVariables[] = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

base::Error invalid(std::string_view message) { return commandRunnerError("command_invalid", std::string(message)); }

// A zero byte would end a C string early, and in the options file, where it separates entries, it
// would split one option into two.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// rel must already be cleaned, since only a leading ".." is looked for: "a/../.." would not be
// noticed. A name such as "..data" is an ordinary entry and does not count as escaping.
bool escapesUpward(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// sandboxPathWithin: path equals root or lies below it.
bool pathWithin(std::string_view root, std::string_view path) {
  // Decided by path component and not by shared text: from /work to /work2 the relative path is
  // ../work2, so /work2 is outside.
  auto rel = fp::rel(root, path);
  return rel && !escapesUpward(*rel);
}

// realpath needs the whole path to exist, so a missing component is an error here and not a
// shorter answer. Having links resolved on both sides is what lets the containment tests compare
// paths as text.
base::Result<std::string> resolveLinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return base::fail(base::pathError("lstat", path, errno));
  return std::string(resolved);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives the absolute, link-free path that the working directory and the read-only roots are later
// compared with. Its failures carry the code sandbox_invalid, whereas faults in the command's own
// fields are mostly command_invalid.
base::Result<std::string> canonicalWorkspace(std::string_view root) {
  std::string_view trimmed = base::trimSpace(root);
  // An empty root would otherwise become our own working directory.
  auto absolute = trimmed.empty() ? base::Result<std::string>(base::fail("empty path")) : fp::abs(trimmed);
  if (!absolute)
    return base::fail(commandRunnerError("sandbox_invalid", "sandbox workspace root is invalid", absolute.error()));
  auto resolved = resolveLinks(*absolute);
  if (!resolved)
    return base::fail(commandRunnerError("sandbox_invalid", "sandbox workspace root is unavailable", resolved.error()));
  if (!isDirectory(*resolved))
    return base::fail(commandRunnerError("sandbox_invalid", "sandbox workspace root must be a directory"));
  return *resolved;
}

// One directory in two forms: the host path, in which the launcher is started, and the path below
// the workspace, by which the sandbox program is told of it.
struct WorkingDirectory {
  std::string absolute;
  std::string relative;
};

// Checked twice. The text as given must be relative and already cleaned, so "a/" and "a/../b" are
// refused. After links are resolved the place is tested again, since a link inside the workspace
// can lead out of it: with workspace /work and "sub" linked to /etc, the relative path becomes
// ../etc and is refused.
base::Result<WorkingDirectory> canonicalWorkingDirectory(const std::string& workspace, std::string_view given) {
  const std::string dir = given.empty() ? "." : std::string(given);
  const auto escapes = [] { return invalid("sandbox working directory escapes the workspace"); };
  if (fp::isAbs(dir) || fp::clean(dir) != dir || escapesUpward(dir) || hasNul(dir)) return base::fail(escapes());
  auto resolved = resolveLinks(fp::join({workspace, dir}));
  if (!resolved) {
    return base::fail(
        commandRunnerError("command_invalid", "sandbox working directory is unavailable", resolved.error()));
  }
  if (!isDirectory(*resolved)) {
    return base::fail(commandRunnerError("command_invalid", "sandbox working directory is unavailable",
                                         base::Error("not a directory")));
  }
  auto rel = fp::rel(workspace, *resolved);
  if (!rel || escapesUpward(*rel) || fp::isAbs(*rel)) return base::fail(escapes());
  // Both forms describe the resolved place: for a link "a" that points to "b/c", the relative path
  // is "b/c".
  return WorkingDirectory{*resolved, *rel};
}

base::Result<std::vector<std::string>> canonicalReadOnlyRoots(const std::string& workspace,
                                                              const std::vector<std::string>& roots) {
  // Counts the list as given, before duplicates are merged, so seventeen mentions of one directory
  // are refused too.
  if (roots.size() > kMaxReadOnlyRoots) return base::fail(invalid("sandbox read-only roots exceed their bound"));
  std::set<std::string> canonical;  // byte order, unique
  for (const std::string& root : roots) {
    if (!fp::isAbs(root) || fp::clean(root) != root || hasNul(root)) {
      return base::fail(invalid("sandbox read-only root is invalid"));
    }
    // The text must be absolute and cleaned, but it may be a link: the target is what gets
    // checked, compared with the workspace and granted. Two links to one directory therefore end
    // up as a single root.
    auto resolved = resolveLinks(root);
    if (resolved && !isDirectory(*resolved) && !isRegularFile(*resolved)) {
      resolved = base::fail("neither a directory nor a regular file");
    }
    if (!resolved) {
      return base::fail(
          commandRunnerError("command_unavailable", "sandbox read-only root is unavailable", resolved.error()));
    }
    const std::string cleaned = fp::clean(*resolved);
    // Tested in both directions. A root above the workspace would show the private entries a
    // second time at their host path, where the masks on /workspace do not reach; a root inside
    // the workspace is refused as well.
    if (pathWithin(workspace, cleaned) || pathWithin(cleaned, workspace)) {
      return base::fail(invalid("sandbox read-only root overlaps the workspace"));
    }
    canonical.insert(cleaned);
  }
  return std::vector<std::string>(canonical.begin(), canonical.end());
}

// A root /opt/tool admits /opt/tool/bin but not /opt/tools, because the byte after the prefix must
// be a slash. The roots passed in are the resolved ones, so an entry that names a root through a
// link does not match.
bool pathEntryAllowed(std::string_view entry, const std::vector<std::string>& roots) {
  if (entry.empty() || !fp::isAbs(entry) || fp::clean(entry) != entry || hasNul(entry)) return false;
  if (entry == "/usr/local/bin" || entry == "/usr/bin" || entry == "/bin") return true;
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return entry == root || (entry.starts_with(root) && entry.size() > root.size() && entry[root.size()] == '/');
  });
}

base::Result<> validatePath(std::string_view value, const std::vector<std::string>& roots) {
  const auto outside = [] { return invalid("sandbox PATH contains an entry outside the sandbox"); };
  if (value.empty()) return base::fail(outside());
  std::vector<std::string_view> entries;
  for (size_t start = 0;;) {
    size_t colon = value.find(':', start);
    // Empty pieces are kept: "/bin:" yields "/bin" and "". pathEntryAllowed then refuses the empty
    // one, which program lookup would take to mean the current directory.
    entries.push_back(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (entries.size() > kMaxPathEntries) return base::fail(outside());
  for (std::string_view entry : entries) {
    if (!pathEntryAllowed(entry, roots)) return base::fail(outside());
  }
  return {};
}

// An empty value is refused, not treated as an unset variable. PATH does not come this way:
// validateEnvironment gives it to validatePath.
bool variableAllowed(const std::string& name, const std::string& value) {
  return !runnerprotocol::isReservedEnvironmentName(name) && !value.empty() && !hasNul(value) &&
         value.size() <= kMaxValueBytes;
}

base::Result<> validateEnvironment(const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& roots) {
  if (env.size() > kMaxVariables) return base::fail(invalid("sandbox environment exceeds its bound"));
  size_t total = 0;
  for (const auto& [name, value] : env) {
    if (name == "PATH") {
      TRY(validatePath(value, roots));
    } else if (!variableAllowed(name, value)) {
      return base::fail(invalid("sandbox environment contains an invalid value"));
    }
    // Names and values both count, PATH included. The total is a bound of its own: sixteen values
    // of 32768 bytes would come to 524288, four times what is allowed.
    total += name.size() + value.size();
  }
  if (total > kMaxEnvironmentBytes) return base::fail(invalid("sandbox environment exceeds its byte bound"));
  return {};
}

base::Result<> validateExecutable(const std::string& program, const std::vector<std::string>& roots) {
  if (base::trimSpace(program).empty() || hasNul(program)) return base::fail(invalid("sandbox executable is invalid"));
  // A bare or relative name is accepted without looking for it, as the lookup takes place inside
  // the sandbox with the command's own PATH and directory.
  if (!fp::isAbs(program)) return {};
  const std::string cleaned = fp::clean(program);
  // Accepted by the text alone, with no test that the file exists. A program under a read-only
  // root has to pass the further checks below.
  if (pathWithin("/usr", cleaned) || pathWithin("/bin", cleaned)) return {};
  auto root = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) { return pathWithin(r, cleaned); });
  if (root == roots.end()) {
    return base::fail(
        commandRunnerError("command_unavailable", "absolute sandbox executables must come from the isolated runtime"));
  }
  auto resolved = resolveLinks(cleaned);
  if (!resolved)
    return base::fail(commandRunnerError("command_unavailable", "sandbox executable is unavailable", resolved.error()));
  // The path may run through a link, so the target is tested too. It must lie in the same root
  // that the path named; a target in another granted root is refused.
  if (!pathWithin(*root, *resolved)) {
    return base::fail(commandRunnerError("command_unavailable", "sandbox executable escapes its verified runtime"));
  }
  return {};
}

// The caller owns the directory and must hold it until the command has ended: the launcher's home
// and temporary directories and the private device nodes lie beneath it.
base::Result<SandboxScratch> makeScratch() {
  auto made = SandboxScratch::make("talvendo-command-sandbox-");
  if (!made) {
    return base::fail(commandRunnerError("sandbox_unavailable", "isolated command " + made.error().text(),
                                         made.error().firstCause()));
  }
  return made;
}

// Gives a mask failure the code sandbox_invalid while keeping its text and first cause; args is
// untouched when it fails.
base::Result<> appendPrivateMask(const std::string& workspace, std::string_view name, std::vector<std::string>& args) {
  auto mask = privateEntryMask(workspace, name);
  if (!mask) {
    return base::fail(commandRunnerError("sandbox_invalid", mask.error().text(), mask.error().firstCause()));
  }
  args.insert(args.end(), mask->begin(), mask->end());
  return {};
}

// The bubblewrap options, everything before "--".
base::Result<std::vector<std::string>> bubblewrapOptions(const ValidatedCommand& command, const CommandSpec& spec,
                                                         const std::string& scratch, int64_t memoryBytes) {
  std::vector<std::string> args = bubblewrapBaseOptions("talvendo-sandbox", memoryBytes);
  for (std::string& option : bubblewrapHardening(privateDeviceBinds(scratch), memoryBytes, kBubblewrapSeccompFd)) {
    args.push_back(std::move(option));
  }
  const bool deny = command.NetworkMode == "deny";
  // With pod-policy no network namespace is made, so the command shares the runner's network;
  // validate admits that only with a read-only workspace.
  if (deny) args.push_back("--unshare-net");
  // The bind covers the empty /workspace from the base options, and the private masks further down
  // cover parts of the bind. Masks placed before it would be hidden by it.
  args.insert(args.end(), {spec.WorkspaceReadOnly ? "--ro-bind" : "--bind", command.Workspace, "/workspace"});
  for (const std::string& root : command.ReadOnlyRoots) args.insert(args.end(), {"--ro-bind", root, root});
  // privateEntryMask gives no options for a name that does not exist, so this relies on Run having
  // filled the gaps with placeholder directories before calling launch.
  for (std::string_view name : kPrivateMetadataNames) TRY(appendPrivateMask(command.Workspace, name, args));
  // Drops the launcher's environment for the command. It must come before the --setenv options,
  // which bubblewrap applies in order: one given earlier would be wiped out.
  args.push_back("--clearenv");
  const std::pair<const char*, const char*> fixed[] = {{"PATH", kCommandPath},
                                                       {"HOME", "/tmp/home"},
                                                       {"LANG", "C.UTF-8"},
                                                       {"LC_ALL", "C.UTF-8"},
                                                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                       {"GIT_CONFIG_NOSYSTEM", "1"},
                                                       {"GIT_TERMINAL_PROMPT", "0"},
                                                       {"GIT_ASKPASS", "/bin/false"},
                                                       {"SSH_ASKPASS", "/bin/false"}};
  for (const auto& [name, value] : fixed) args.insert(args.end(), {"--setenv", name, value});
  // A later --setenv for the same name replaces an earlier one. The specification can thus change
  // a fixed value such as LANG, the marks win over the specification, and the network variable is
  // set last so that neither can alter it.
  for (const auto& [name, value] : spec.Environment) {
    // Git's work tree given by the workspace's host path lies at /workspace here.
    const bool workTree = name == "GIT_WORK_TREE" && resolveLinks(value).value_or("") == command.Workspace;
    args.insert(args.end(), {"--setenv", name, workTree ? "/workspace" : value});
  }
  for (const auto& [name, value] : spec.Marks) args.insert(args.end(), {"--setenv", name, value});
  args.insert(args.end(), {"--setenv", "TALVENDO_SANDBOX_NETWORK", deny ? "loopback" : "pod-policy"});
  // Looks at the directory afresh and does not use the path stored by validate, so one that has
  // disappeared in between is refused before the launch.
  const auto workdir = TRY(canonicalWorkingDirectory(command.Workspace, spec.WorkingDirectory));
  args.insert(args.end(), {"--chdir", workdir.relative == "." ? "/workspace" : "/workspace/" + workdir.relative});
  return args;
}

// The two switches work in opposite senses: denying the network adds an option, while a read-only
// workspace is expressed by leaving --workspace-writable out. Paths are those of the host, unlike
// the /workspace names used for bubblewrap.
std::vector<std::string> landlockArguments(const ValidatedCommand& command, const CommandSpec& spec,
                                           const std::string& scratch) {
  std::vector<std::string> args = {
      "--workspace", command.Workspace, "--working-directory", command.RelativeWorkingDirectory, "--scratch", scratch};
  if (command.NetworkMode == "deny") args.push_back("--deny-network");
  if (!spec.WorkspaceReadOnly) args.push_back("--workspace-writable");
  for (const std::string& root : command.ReadOnlyRoots) args.insert(args.end(), {"--read-only-root", root});
  // The helper keeps the private metadata out of reach, as the masks do
  // under bubblewrap.
  for (std::string_view name : kPrivateMetadataNames) args.insert(args.end(), {"--deny-entry", std::string(name)});
  // systemd-run needs these to reach the user's manager; the command gets
  // them only when its own environment sets them.
  for (const char* name : kLauncherOnlyVariables) {
    if (!spec.Environment.contains(name)) args.insert(args.end(), {"--unset-env", name});
  }
  // Ends the helper's own options, so that an argument such as "--scratch" in the command stays
  // the command's.
  args.push_back("--");
  args.insert(args.end(), spec.Argv.begin(), spec.Argv.end());
  return args;
}

// Starts from an empty list, so of the runner's own variables only the five in kLauncherVariables
// pass through. A name can occur more than once, for example LANG inherited and LANG from the
// specification; the order inherited, fixed, specification, marks expresses which is to win.
std::vector<std::string> launcherEnvironment(const std::string& scratch, const CommandSpec& spec) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (std::find(std::begin(kLauncherVariables), std::end(kLauncherVariables), name) != std::end(kLauncherVariables)) {
      env.emplace_back(text);
    }
  }
  const std::string tmp = scratchTmp(scratch);
  // Git's system and global configuration as under bubblewrap: none (the
  // Landlock helper without namespaces could not even read /etc/gitconfig).
  env.insert(env.end(), {std::string("PATH=") + kCommandPath, "HOME=" + scratchHome(scratch), "TMP=" + tmp,
                         "TEMP=" + tmp, "TMPDIR=" + tmp, "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
  for (const auto& [name, value] : spec.Environment) env.push_back(name + "=" + value);
  // The marks last: they win over the command's own variables.
  for (const auto& [name, value] : spec.Marks) env.push_back(name + "=" + value);
  return env;
}

// One budget for both streams. The kit calls the sink from its one
// supervising thread; the mutex keeps the contract if that ever changes.
class CommandOutput {
 public:
  // The context given here must be the one the process runs under, since cancelling it is how an
  // overrun stops the command.
  CommandOutput(int64_t budget, base::Context deadline) : remaining_(budget), deadline_(std::move(deadline)) {}

  void write(int stream, std::string_view bytes) {
    std::lock_guard lock(mu_);
    // Stream 2 is standard error; any other number is stored as standard output.
    std::string& target = stream == 2 ? stderr_ : stdout_;
    const int64_t size = static_cast<int64_t>(bytes.size());
    // With a budget of 10, 6 bytes on one stream leave 4; 7 bytes on the other then keep their
    // first 4 and mark the overrun. Using the budget up exactly is no overrun: only a further
    // non-empty write is.
    if (remaining_ > 0) {
      const int64_t kept = std::min(remaining_, size);
      target.append(bytes.substr(0, static_cast<size_t>(kept)));
      remaining_ -= kept;
      if (size > kept) exceed();
    } else if (size > 0) {
      exceed();
    }
  }
  bool exceeded() {
    std::lock_guard lock(mu_);
    return exceeded_;
  }
  CommandResult result() {
    std::lock_guard lock(mu_);
    // The exit code is a fixed 0 here. Run fills in the real one only on its normal path, so in an
    // outcome that carries an error it says nothing about the command.
    return CommandResult{0, stdout_, stderr_};
  }

 private:
  // Called with mu_ held. Bytes that still arrive before the process stops come back here, and
  // marking and cancelling again changes nothing.
  void exceed() {
    exceeded_ = true;
    deadline_.cancel();
  }
  std::mutex mu_;
  int64_t remaining_;
  bool exceeded_ = false;
  base::Context deadline_;
  std::string stdout_;
  std::string stderr_;
};

bool executableFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a program is accepted. access judges by the real user and not
  // the effective one. An empty path, which stands for a helper that was not found, already fails
  // the first test.
  return fp::isAbs(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The helper's answer to --probe-namespaces: "namespaces" on its standard
// output and nothing else counts as yes.
bool askHelperForNamespaces(const std::string& helper) {
  base::ProcessOptions probe;
  probe.argv = {helper, "--probe-namespaces"};
  probe.env = std::vector<std::string>{};
  probe.stdoutLimit = 64;
  // A helper that cannot be started or does not finish within kProbeTimeout also counts as a no,
  // and launch then plans for the reaper or refuses.
  auto ran = base::runProcess(base::Context::withTimeout(base::Context::background(), kProbeTimeout), probe);
  return ran && ran->success() && ran->stdoutData == "namespaces\n";
}

// One switch for the whole process, off until it is set. commandSandbox copies it into the
// configuration of each runner it builds, so it has to be set before the runner is made.
std::atomic<bool> withoutNamespacesAllowed{false};

}  // namespace

bool setuidProgram(const std::string& path) {
  struct stat st;
  // A file that cannot be examined counts as setuid, which makes launch put the command under the
  // reaper and not rely on bubblewrap alone to end its processes.
  return ::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_ISUID | S_ISGID)) != 0;
}

bool landlockHelperMakesNamespaces(const std::string& path) {
  static std::mutex mu;
  // By user too: what the helper may make depends on who starts it.
  static std::map<std::pair<std::string, uid_t>, bool> known;
  // Held while the helper runs, so that threads asking at the same time wait for one probe. Either
  // answer is then kept until the process ends: a no caused by a slow start is not asked again.
  std::lock_guard lock(mu);
  const std::pair key{path, ::geteuid()};
  const auto found = known.find(key);
  if (found != known.end()) return found->second;
  return known[key] = askHelperForNamespaces(path);
}

base::Error withoutNamespacesRefused() {
  return base::Error(
      "the Landlock helper gets no namespaces here (no user namespaces), and its form without them, which leaves "
      "the modes and times of the runner's user's files in reach, is not allowed: set "
      "QUARNEL_RUNNER_SANDBOX_WITHOUT_NAMESPACES=true (runner_sandbox_without_namespaces) to allow it");
}

void allowSandboxWithoutNamespaces(bool allowed) { withoutNamespacesAllowed = allowed; }
bool sandboxWithoutNamespacesAllowed() { return withoutNamespacesAllowed; }

// Every command whose processes were not confirmed ended, by any copy of
// one runner.
struct SandboxCommandRunner::LeftProcesses {
  std::mutex mu;
  std::optional<base::Error> left;
};

std::optional<base::Error> SandboxCommandRunner::processesLeft() const {
  std::lock_guard lock(left_->mu);
  return left_->left;
}

// Checks once, before any command, that the programs a launch may start are there. The reaper is
// required with both backends, although launch decides per command whether it is used; systemd-run
// is required only when no outer control group enforces the limits.
base::Result<SandboxCommandRunner> SandboxCommandRunner::create(const CommandSandboxHelpers& helpers,
                                                                std::string backend, SandboxConfig config) {
  std::string helper;
  if (backend == kBubblewrapBackend) {
    helper = helpers.Bubblewrap;
  } else if (backend == kLandlockBackend) {
    helper = helpers.Landlock;
  } else {
    return base::fail("command sandbox backend is unavailable");
  }
  if (!executableFile(helper)) return base::fail(base::errorf("command sandbox helper for %s is unavailable", backend));
  if (!executableFile(helpers.Reaper)) return base::fail("command sandbox helper quarnel-reaper is unavailable");
  if (!executableFile(helpers.Prlimit)) return base::fail("command sandbox helper prlimit is unavailable");
  if (!config.OuterCgroupEnforced && !executableFile(helpers.SystemdRun)) {
    return base::fail("command sandbox helper systemd-run is unavailable");
  }
  // Zero does not mean unlimited: all four must be at least 1, even under an outer control group,
  // where launch uses only the file size and, for bubblewrap, the memory size.
  if (config.MemoryBytes < 1 || config.MaxProcesses < 1 || config.CPUQuotaPercent < 1 || config.MaxFileBytes < 1) {
    return base::fail("command sandbox limits are incomplete");
  }
  SandboxCommandRunner runner(helpers, std::move(backend), config);
  // Run and processesLeft use this pointer without testing it, so it must be set before the runner
  // is handed out. Copies of the runner copy the pointer and thus share the record.
  runner.left_ = std::make_shared<LeftProcesses>();
  return runner;
}

// The order matters from the workspace on: the working directory and the read-only roots are
// compared with the resolved workspace, and the variables and the program with the resolved roots.
// The first rule broken is the one reported.
base::Result<ValidatedCommand> SandboxCommandRunner::validate(const CommandSpec& spec) const {
  if (spec.Argv.empty()) return base::fail(invalid("sandbox command argv is empty"));
  if (spec.Timeout < nanoseconds(1) || spec.MaxOutputBytes < 1) {
    return base::fail(invalid("sandbox command limits are incomplete"));
  }
  ValidatedCommand command;
  command.NetworkMode = std::string(base::trimSpace(spec.NetworkMode));
  // Blank means no network, so a specification that leaves the mode out gets the stricter of the
  // two.
  if (command.NetworkMode.empty()) command.NetworkMode = "deny";
  if (command.NetworkMode != "deny" && command.NetworkMode != "pod-policy") {
    return base::fail(invalid("sandbox network mode is unsupported"));
  }
  if (command.NetworkMode == "pod-policy" && !spec.WorkspaceReadOnly) {
    return base::fail(invalid("pod-policy network requires a read-only workspace"));
  }
  command.Workspace = TRY(canonicalWorkspace(spec.WorkspaceRoot));
  auto workdir = TRY(canonicalWorkingDirectory(command.Workspace, spec.WorkingDirectory));
  command.WorkingDirectory = std::move(workdir.absolute);
  command.RelativeWorkingDirectory = std::move(workdir.relative);
  command.ReadOnlyRoots = TRY(canonicalReadOnlyRoots(command.Workspace, spec.ReadOnlyRoots));
  TRY(validateEnvironment(spec.Environment, command.ReadOnlyRoots));
  TRY(validateExecutable(spec.Argv.front(), command.ReadOnlyRoots));
  return command;
}

// Plans the command without starting it. The list is built from the inside out; read from the
// front it is systemd-run (unless an outer control group is in force), prlimit, the sandbox
// program with its options, and for both backends the command's own arguments last.
base::Result<CommandSandboxLaunch> SandboxCommandRunner::launch(const ValidatedCommand& command,
                                                                const CommandSpec& spec,
                                                                const std::string& scratch) const {
  CommandSandboxLaunch plan;
  std::string program;
  std::vector<std::string> backendArgs;
  if (backend_ == kBubblewrapBackend) {
    program = bubblewrapPath_;
    for (const std::string& option : TRY(bubblewrapOptions(command, spec, scratch, config_.MemoryBytes))) {
      plan.OptionsFile += option;
      // bubblewrap's --args reads entries that each end in a zero byte, so "--dir" and "/etc"
      // become two terminated strings. Passing them by file also keeps the variables' values out
      // of the argument list that a process listing shows.
      plan.OptionsFile.push_back('\0');
    }
    plan.SeccompFile = bubblewrapSeccompFilter();
    backendArgs = {"--args", std::to_string(kBubblewrapOptionsFd), "--"};
    backendArgs.insert(backendArgs.end(), spec.Argv.begin(), spec.Argv.end());
    plan.UnderReaper = setuidProgram(bubblewrapPath_);
  } else if (backend_ == kLandlockBackend) {
    program = landlockPath_;
    plan.UnderReaper = !landlockHelperMakesNamespaces(landlockPath_);
    if (plan.UnderReaper && !config_.WithoutNamespaces) {
      return base::fail(commandRunnerError("sandbox_unavailable", "isolated command backend is not allowed here",
                                           withoutNamespacesRefused()));
    }
    // Without the reaper only its namespaces end the run: the helper must
    // not fall back to running without them.
    if (!plan.UnderReaper) backendArgs.push_back("--require-namespaces");
    const auto confined = landlockArguments(command, spec, scratch);
    backendArgs.insert(backendArgs.end(), confined.begin(), confined.end());
  } else {
    return base::fail("command sandbox backend is unavailable");
  }

  // Rounded down here and raised by one for RuntimeMaxSec, so systemd's limit falls after the
  // timeout and Run's own deadline comes first: 2500 ms gives 3 s, and 2 s also gives 3 s.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(spec.Timeout).count();
  // The CPU limit never ends a single-threaded command before its wall
  // clock does: whole seconds rounded up.
  const int64_t cpuSeconds = cpuLimitSeconds(spec.Timeout);
  // prlimit sets the limits on itself and then executes the rest, so the sandbox program and the
  // command inherit them. The CPU limit counts for each process separately: several busy processes
  // can together use more than that many seconds.
  std::vector<std::string> resource = {prlimitPath_,
                                       "--core=0",
                                       "--cpu=" + std::to_string(cpuSeconds),
                                       "--nofile=256",
                                       "--fsize=" + std::to_string(config_.MaxFileBytes),
                                       "--",
                                       program};
  resource.insert(resource.end(), backendArgs.begin(), backendArgs.end());
  // The outer control group then bounds memory, processes and CPU share; the limits set by prlimit
  // still apply.
  if (config_.OuterCgroupEnforced) {
    plan.Argv = std::move(resource);
    return plan;
  }
  // --scope makes systemd-run execute the command itself, so this environment, the working
  // directory and the open descriptors are inherited, which bubblewrap needs for its two memory
  // files. A transient service would be started by the manager without them. With swap set to 0
  // the memory limit cannot be stretched by swapping, and a quota of 200% is the time of two
  // processors.
  plan.Argv = {systemdRunPath_,
               "--user",
               "--scope",
               "--collect",
               "--quiet",
               "-p",
               "MemoryAccounting=yes",
               "-p",
               "MemoryMax=" + std::to_string(config_.MemoryBytes),
               "-p",
               "MemorySwapMax=0",
               "-p",
               "TasksAccounting=yes",
               "-p",
               "TasksMax=" + std::to_string(config_.MaxProcesses),
               "-p",
               "CPUAccounting=yes",
               "-p",
               "CPUQuota=" + std::to_string(config_.CPUQuotaPercent) + "%",
               "-p",
               "RuntimeMaxSec=" + std::to_string(seconds + 1),
               "-p",
               "KillMode=control-group"};
  plan.Argv.insert(plan.Argv.end(), resource.begin(), resource.end());
  return plan;
}

CommandOutcome SandboxCommandRunner::Run(const base::Context& ctx, const CommandSpec& spec) const {
  const auto refused = [](const base::Error& err) { return CommandOutcome{{}, err}; };
  auto command = validate(spec);
  if (!command) return refused(command.error());
  auto scratch = makeScratch();
  if (!scratch) return refused(scratch.error());
  // The Landlock helper masks missing entries itself.
  base::Placeholders placeholders;
  // Done before launch, which chooses the masks by what it finds in the workspace. The variable
  // lies outside this branch so that the entries last until the command has ended.
  if (backend_ == kBubblewrapBackend) {
    auto made = privateEntryPlaceholders(command->Workspace);
    if (!made) {
      return refused(
          commandRunnerError("sandbox_invalid", "private workspace metadata could not be masked", made.error()));
    }
    placeholders = std::move(*made);
  }
  auto plan = launch(*command, spec, scratch->path());
  if (!plan) return refused(plan.error());

  std::vector<base::UniqueFd> inputs;
  // Options before filter, to match descriptors 3 and 4. The Landlock backend leaves both texts
  // empty and so passes no files.
  for (const std::string* content : {&plan->OptionsFile, &plan->SeccompFile}) {
    if (content->empty()) continue;
    auto fd = bubblewrapInput(*content);
    if (!fd)
      return refused(commandRunnerError("sandbox_unavailable", "isolated command backend could not start", fd.error()));
    inputs.push_back(std::move(*fd));
  }

  // The time starts here, after validation and planning, so a namespace probe made on the way is
  // not taken from the command's timeout. Cancelling ctx ends this context as well.
  const base::Context deadline = base::Context::withTimeout(ctx, spec.Timeout);
  CommandOutput output(spec.MaxOutputBytes, deadline);
  base::ProcessOptions process;
  process.argv = plan->Argv;
  process.dir = command->WorkingDirectory;
  process.env = launcherEnvironment(scratch->path(), spec);
  process.outputSink = [&output](int stream, std::string_view bytes) { output.write(stream, bytes); };
  // Only the numbers are handed over; inputs still owns the descriptors and has to stay alive
  // until runProcess returns.
  for (const base::UniqueFd& input : inputs) process.extraFiles.push_back(input.get());
  // How long output that a background process still holds open is waited for; running past it
  // shows up as outputCut below.
  process.waitDelay = kCommandOutputGrace;
  process.killGroupWhenCut = true;
  // Nothing the command starts outlives it, a daemon in a session of its own
  // included, whichever way it ends: its PID namespace, which dies with its
  // first process (and that with this process), or else the reaper (outside
  // any sandbox and any process group of the command) ends them all.
  if (plan->UnderReaper) process.reaper = reaperPath_;
  // The Landlock helper, told to stop, ends its run and removes the entries
  // it made to mask the private ones.
  if (backend_ == kLandlockBackend) process.termGrace = kLandlockHelperStopGrace;
  // bubblewrap has no way to leave the runner's session keyring.
  process.newSessionKeyring = true;
  auto ran = base::runProcess(deadline, process);

  // The order of the tests from here on decides which error is reported when several apply. The
  // overrun comes first because it cancels the deadline context itself: how the process ended is
  // then a result of that and not the command's doing.
  if (output.exceeded()) {
    return CommandOutcome{output.result(),
                          commandRunnerError("command_output_exceeded", "isolated command output exceeded its bound")};
  }
  // The CPU limit ends a busy command by SIGXCPU (through bubblewrap, as its
  // exit status); that is its time limit too.
  const bool cpuLimited = ran && reachedCpuLimit(*ran, backend_, spec.Timeout);
  const auto deadlineErr = deadline.err();
  const bool deadlinePassed = deadlineErr && base::is(*deadlineErr, base::deadlineExceeded());
  // A passed deadline alone is not enough: a command that finished by itself just before being
  // stopped keeps its result. The run must have been cut by the deadline or have returned nothing.
  // Reaching the CPU limit counts whether or not the deadline has passed.
  if ((deadlinePassed && (!ran || ran->timedOut)) || cpuLimited) {
    return CommandOutcome{
        output.result(),
        commandRunnerError("command_timeout",
                           base::sprintf("isolated command exceeded its wall-clock limit (%s applied)",
                                         base::formatDuration(spec.Timeout)),
                           cpuLimited ? base::Error("CPU time limit reached") : base::deadlineExceeded())};
  }
  // Asked even when the command has finished: once the caller's context has ended, the outcome is
  // a cancellation without output, whatever the exit status.
  if (auto callerErr = ctx.err()) {
    return refused(
        commandRunnerError("command_cancelled", "isolated command was cancelled with its assignment", *callerErr));
  }
  // The limits and the caller are ruled out by now, so a run that gave nothing back is put down to
  // the launch.
  if (!ran)
    return refused(commandRunnerError("sandbox_unavailable", "isolated command backend could not start", ran.error()));
  if (ran->reportStrangers > 0) {
    logging::logf(logging::Level::Warn,
                  "isolated command reaper: %d message(s) on its report from another process ignored",
                  ran->reportStrangers);
  }
  // Whatever the command's own status: what it started may still write to
  // the workspace.
  if (ran->descendantsLeft) {
    const base::Error err = commandRunnerError("sandbox_unavailable", "isolated command processes outlived it",
                                               base::Error("still there: " + *ran->descendantsLeft));
    std::lock_guard lock(left_->mu);
    // The first failure is kept for processesLeft; later ones are returned to their own callers
    // without replacing it.
    if (!left_->left) left_->left = err;
    return refused(err);
  }
  // A background process kept the output open past the grace: the run is
  // no success, whatever the command's own status.
  if (ran->success() && ran->outputCut) {
    return refused(commandRunnerError("sandbox_unavailable", "isolated command backend could not start",
                                      base::Error("output streams still open when the grace ran out")));
  }
  // A non-zero exit status is not an error: the error stays empty and the caller has to look at
  // ExitCode, as probeCommandSandbox does.
  CommandResult result = output.result();
  result.ExitCode = ran->exitCode;  // -1 when a signal ended it
  return CommandOutcome{std::move(result), std::nullopt};
}

CommandSandboxHelpers findCommandSandboxHelpers(std::string_view pathList, std::string_view executableDir) {
  const auto find = [&](std::string_view name) -> std::string {
    for (const std::string& dir : fp::splitList(pathList)) {
      // Relative entries are skipped, so a program is not picked up from whatever directory the
      // runner happens to be in. The first match in list order wins, and a name that is not found
      // gives an empty string.
      if (!fp::isAbs(dir)) continue;
      const std::string candidate = fp::join({dir, name});
      if (executableFile(candidate)) return candidate;
    }
    return "";
  };
  // The directory given is tried before the list, so a helper installed beside the runner wins
  // over one of the same name on PATH. When it is not absolute, path stays empty, fails
  // executableFile and leaves the list to decide.
  const auto besideFirst = [&](std::string_view name) {
    std::string path;
    if (fp::isAbs(executableDir)) path = fp::join({executableDir, name});
    return executableFile(path) ? path : find(name);
  };
  // The values are matched to the fields by position. All five are strings, so they must be kept
  // in the order in which the struct declares them.
  return CommandSandboxHelpers{find("bwrap"), besideFirst(kLandlockHelperName), find("prlimit"), find("systemd-run"),
                               besideFirst(kReaperName)};
}

std::string findReaper(std::string_view pathList, std::string_view executableDir) {
  return findCommandSandboxHelpers(pathList, executableDir).Reaper;
}

std::string runningExecutableDir() {
  std::error_code err;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", err);
  // Empty on failure, which makes findCommandSandboxHelpers search its list alone. When the
  // running file has been deleted, Linux adds a suffix to the link's last part, which taking the
  // directory removes again.
  return err ? std::string() : fp::dir(self.string());
}

// For bubblewrap, 4 GiB of memory means a /tmp of 2 GiB and a /dev/shm of 1 GiB. The file limit of
// 1 GiB is for each file and not for all together.
SandboxConfig defaultCommandSandboxConfig() {
  return SandboxConfig{.MemoryBytes = int64_t(4) << 30,
                       .MaxProcesses = 512,
                       .CPUQuotaPercent = 200,
                       .MaxFileBytes = int64_t(1) << 30,
                       .OuterCgroupEnforced = false};
}

namespace {

bool outerCgroupEnforcedByEnvironment() {
  const char* outer = ::getenv("QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED");
  if (outer == nullptr) return false;
  // Text that parseBool does not accept counts like an unset variable: the limits are then set
  // through systemd-run.
  auto enforced = base::parseBool(base::trimSpace(outer));
  return enforced && *enforced;
}

const CommandSandboxHelpers& hostHelpers() {
  // Looked up once, on first use, and kept: a changed PATH or a newly installed helper is noticed
  // only after a restart.
  static const CommandSandboxHelpers helpers = [] {
    const char* path = ::getenv("PATH");
    return findCommandSandboxHelpers(path != nullptr ? path : "", runningExecutableDir());
  }();
  return helpers;
}

std::string_view hostBackend(const CommandSandboxHelpers& helpers) {
  // bubblewrap is preferred when both are there. It is also the answer when neither is, and create
  // then refuses because the helper's path is empty.
  return helpers.Bubblewrap.empty() && !helpers.Landlock.empty() ? kLandlockBackend : kBubblewrapBackend;
}

base::Result<std::unique_ptr<SandboxCommandRunner>> commandSandbox(bool outerCgroupEnforced) {
  const CommandSandboxHelpers& helpers = hostHelpers();
  SandboxConfig config = defaultCommandSandboxConfig();
  config.OuterCgroupEnforced = outerCgroupEnforced;
  config.WithoutNamespaces = sandboxWithoutNamespacesAllowed();
  const std::string backend(hostBackend(helpers));
  auto runner = TRY(SandboxCommandRunner::create(helpers, backend, config));
  return std::make_unique<SandboxCommandRunner>(std::move(runner));
}

// Added to the warning when the probe passes once the limits are left to
// an enclosing control group: what is missing is then the user service
// manager that systemd-run needs, as inside most containers.
std::string outerCgroupHint() {
  // With the variable already set, the probe that failed ran without systemd-run, so there is
  // nothing to suggest.
  if (outerCgroupEnforcedByEnvironment()) return "";
  auto runner = commandSandbox(true);
  if (!runner ||
      !probeCommandSandbox(base::Context::withTimeout(base::Context::background(), kProbeTimeout), **runner)) {
    return "";
  }
  return " (no user service manager to set its limits through systemd-run: inside a container whose control group "
         "already enforces them, set QUARNEL_RUNNER_OUTER_CGROUP_ENFORCED=true)";
}

}  // namespace

base::Result<std::unique_ptr<SandboxCommandRunner>> newCommandSandbox() {
  return commandSandbox(outerCgroupEnforcedByEnvironment());
}

std::pair<std::string, std::string> commandSandboxBackend() {
  const CommandSandboxHelpers& helpers = hostHelpers();
  // An empty pair when the host has neither program. Otherwise this names what would be used
  // without trying it: the other helpers and the sandbox itself are checked by newCommandSandbox
  // and the probe.
  if (helpers.Bubblewrap.empty() && helpers.Landlock.empty()) return {};
  const std::string_view backend = hostBackend(helpers);
  return {std::string(backend), backend == kLandlockBackend ? helpers.Landlock : helpers.Bubblewrap};
}

base::Result<> probeCommandSandbox(const base::Context& ctx, const CommandRunner& runner, ProbeShape shape) {
  return base::wrap("command sandbox probe", [&]() -> base::Result<> {
    const std::string dir = TRY(base::makeTempDir(scratchParent(), "talvendo-sandbox-probe-"));
    // Set up as soon as the directory exists, so that each way out below removes it. A failed
    // removal is ignored and does not change the probe's answer.
    struct Remove {
      std::string path;
      ~Remove() { (void)base::removeTree(path); }
    } remove{dir};
    CommandSpec spec;
    spec.Argv = {"/bin/true"};
    spec.WorkspaceRoot = dir;
    spec.Timeout = std::chrono::seconds(10);
    spec.MaxOutputBytes = 4096;
    // The default shape leaves the mode blank and so tests a denied network with a writable
    // workspace. This one tests the shared network, which validate accepts only together with a
    // read-only workspace.
    if (shape == ProbeShape::IntegrationTest) {
      spec.NetworkMode = "pod-policy";
      spec.WorkspaceReadOnly = true;
    }
    CommandOutcome outcome = runner.Run(ctx, spec);
    if (outcome.error) return base::fail(*outcome.error);
    // A sandbox that starts but cannot run /bin/true has failed as well; the start of its error
    // output, at most 200 bytes, goes into the message.
    if (outcome.result.ExitCode != 0) {
      std::string said = outcome.result.Stderr.substr(0, 200);
      return base::fail(
          base::errorf("exit status %d: %s", outcome.result.ExitCode, std::string(base::trimSpace(said))));
    }
    return {};
  });
}

// Makes copies of the device nodes beneath the scratch directory and returns the options that bind
// them. It needs root, as making device nodes does; for other users, or when a step fails, the
// list is empty and the nodes of bubblewrap's own /dev stay in place. A failure part way drops the
// binds already collected, so the answer is not a partial set.
std::vector<std::string> privateDeviceBinds(const std::string& scratch) {
  if (::geteuid() != 0) return {};
  const std::string dir = fp::join({scratch, "dev"});
  if (::mkdir(dir.c_str(), 0700) != 0) return {};
  struct statvfs mounted {};
  // On a file system mounted with nodev the nodes could be made but not opened as devices, so none
  // are offered.
  if (::statvfs(dir.c_str(), &mounted) != 0 || (mounted.f_flag & ST_NODEV) != 0) return {};
  std::vector<std::string> binds;
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string host = fp::join({"/dev", name});
    struct stat st {};
    // A node the host lacks is left to bubblewrap.
    if (::stat(host.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    const std::string copy = fp::join({dir, name});
    // The mode last: chown may clear bits of it.
    if (::mknod(copy.c_str(), S_IFCHR | 0600, st.st_rdev) != 0 || ::chown(copy.c_str(), st.st_uid, st.st_gid) != 0 ||
        ::chmod(copy.c_str(), st.st_mode & 07777) != 0) {
      return {};
    }
    // The copy has the same device number as the host's node and behaves like it, but a change of
    // mode or owner made by the command stays with the copy.
    binds.insert(binds.end(), {"--dev-bind", copy, host});
  }
  return binds;
}

// Builds a sandbox and runs a trial command on each call, keeping no answer. After a failure the
// hint may run a second trial with its own kProbeTimeout, so the answer can take about twice as
// long on a host where the sandbox does not work.
bool RunnerLocalToolsAvailable() {
  auto available = [&]() -> base::Result<> {
    auto runner = TRY(newCommandSandbox());
    return probeCommandSandbox(base::Context::withTimeout(base::Context::background(), kProbeTimeout), *runner);
  }();
  if (available) return true;
  logging::logf(logging::Level::Warn, "runner-local-tools-v2 withheld: sandbox unavailable: %v%s", available.error(),
                outerCgroupHint());
  return false;
}

}  // namespace runnertools
