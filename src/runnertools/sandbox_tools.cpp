// The sandbox tools of a "sandbox-v1" execution: isolated commands without
// network, each recorded and logged outside the workspace; packaging of the
// results through the runner's packager; and the sandbox's counters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/tree.h"
#include "runnerprotocol/canonical.h"
#include "runnertools/executor.h"
#include "sandboxworkspace/git.h"

namespace runnertools {
namespace {

constexpr size_t kMaxArgvItems = 64;
constexpr size_t kMaxArgvItemBytes = 4096;
// A command that uses all of this still leaves 60 s of the 960 s that the policy budgets for a
// sandbox.run call.
constexpr int64_t kMaxTimeoutSeconds = 900;
constexpr int64_t kDefaultTimeoutSeconds = 300;
constexpr size_t kMaxRecordedCommands = 200;
constexpr int64_t kOutputBudget = 8388608;
// Applies to stdout and stderr separately: at most 65536 bytes together before JSON escaping,
// where a response line may have 262144.
constexpr size_t kTailBytes = 32768;
constexpr size_t kMaxPackagePaths = 128;
constexpr int64_t kMaxWalkedFiles = 200000;

// The last kTailBytes of text, starting on a character boundary.
std::string tail(const std::string& text) {
  if (text.size() <= kTailBytes) return text;
  // For 40000 bytes start is 7232; if that byte is the second of a three-byte character, the loop
  // moves on to 7234 and 32766 bytes remain.
  size_t start = text.size() - kTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

// Replaces whatever the file held. O_NOFOLLOW makes the open fail when the last component is a
// symlink, so the log is not written through a link.
base::Result<> writeLog(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::pathError("open", path, errno));
  base::Result<> result;
  // The mode given to open counts only for a new file and is cut by the umask; this sets it for an
  // existing file too.
  if (::fchmod(fd, 0600) != 0) result = base::fail(base::pathError("chmod", path, errno));
  for (size_t done = 0; result && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = base::fail(base::pathError("write", path, errno));
    // A write may take only part of the text, so the next round goes on from the bytes already
    // accepted.
    if (n > 0) done += static_cast<size_t>(n);
  }
  // Closes the descriptor on every path, but a close error is reported only when no earlier step
  // failed, so the first cause survives.
  if (::close(fd) != 0 && result) result = base::fail(base::pathError("close", path, errno));
  return result;
}

struct WalkTotals {
  int64_t files = 0;
  int64_t bytes = 0;
  // When true, files and bytes are lower bounds, not totals.
  bool truncated = false;
};

// Every entry below the workspace but directories counts as a file. A walk
// that stops early (the file bound, a path too deep to enter, an entry that
// cannot be read, no descriptor left) says so instead of a short count.
WalkTotals measure(int workspaceFd) {
  WalkTotals totals;
  auto walked =
      base::walkTree(workspaceFd, ".", [&](const std::string&, const struct stat& st, int, const std::string&) {
        if (S_ISDIR(st.st_mode)) return base::Result<base::Visit>(base::Visit::Continue);
        // Tested before counting, so a workspace of exactly 200000 files is measured in full and
        // only a further one stops the walk.
        if (totals.files == kMaxWalkedFiles) return base::Result<base::Visit>(base::Visit::Stop);
        totals.files++;
        // Symlinks, sockets and the like count as files but add no bytes.
        if (S_ISREG(st.st_mode)) totals.bytes += st.st_size;
        return base::Result<base::Visit>(base::Visit::Continue);
      });
  totals.truncated = !walked || walked->stopped || walked->truncated;
  return totals;
}

// Refuses a call that found commandMu_ taken. It is marked retryable because the same call can
// succeed once the running one has finished.
std::unexpected<ToolError> busy(std::string message) {
  ToolError failure = toolError("command_busy", std::move(message));
  failure.Retryable = true;
  return std::unexpected(std::move(failure));
}

ToolError uninspectable(const base::Error& cause) {
  return toolError("path_unavailable", "workspace path could not be inspected", cause);
}

}  // namespace

// Checks everything before storing anything, so a failed call leaves the log root and packager as
// they were. The log root must already exist; it is resolved first, so that a symlink cannot
// disguise a directory inside the workspace.
base::Result<> Executor::configureSandbox(const std::string& logRoot, std::shared_ptr<SandboxPackager> packager) {
  if (!packager) return base::fail("sandbox-v1 requires a packager");
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(logRoot.c_str(), nullptr), &std::free);
  if (!resolved) {
    return base::fail(base::errorf("sandbox log root is unavailable: %w", base::pathError("lstat", logRoot, errno)));
  }
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("sandbox log root must be a directory");
  }
  std::string root = resolved.get();
  // Both directions matter: a log root inside the workspace would mix logs with the files being
  // measured and packaged, and one above it would contain the workspace.
  if (sandboxworkspace::sandboxPathWithin(root_, root) || sandboxworkspace::sandboxPathWithin(root, root_)) {
    return base::fail("sandbox log root must be outside the workspace");
  }
  sandboxLogRoot_ = std::move(root);
  sandboxPackager_ = std::move(packager);
  return {};
}

// Runs one command and records it. Bad arguments are refused before the lock is tried, so they are
// reported even while another command runs. commandMu_ is then held until the return, while
// sandboxMu_ is taken only briefly around the shared record list, which lets sandboxStatus answer
// during a long command.
ToolResult Executor::sandboxRun(const base::Context& ctx, const SandboxRunArguments& args) {
  if (!commandRunner_) {
    return toolFailure("command_executor_unavailable", "no isolated workspace command backend is configured");
  }
  if (args.Argv.empty() || args.Argv.size() > kMaxArgvItems) {
    return toolFailure("invalid_arguments", base::sprintf("argv must have 1 to %d items", kMaxArgvItems));
  }
  for (const auto& item : args.Argv) {
    if (item.size() > kMaxArgvItemBytes) return toolFailure("invalid_arguments", "an argv item exceeds its byte bound");
  }
  // Zero passes here and becomes the 300 s default when the spec is filled.
  if (args.TimeoutSeconds < 0 || args.TimeoutSeconds > kMaxTimeoutSeconds) {
    return toolFailure("invalid_arguments", base::sprintf("timeout_s must be between 1 and %d", kMaxTimeoutSeconds));
  }
  std::string cwd = ".";
  if (!args.WorkingDir.empty()) {
    auto relative = relativePath(args.WorkingDir, true);
    if (!relative) return std::unexpected(relative.error());
    cwd = *relative;
  }
  // Tries the lock instead of waiting, so a second call gets its answer at once and does not spend
  // its time budget in a queue.
  std::unique_lock lock(commandMu_, std::try_to_lock);
  if (!lock.owns_lock()) return busy("another sandbox command is still running; wait for its result");
  size_t recorded = 0;
  {
    std::lock_guard guard(sandboxMu_);
    recorded = sandboxCommands_.size();
  }
  // With 199 recorded the call goes ahead and becomes command 200; the next one is refused.
  if (recorded >= kMaxRecordedCommands) {
    return toolFailure("sandbox_command_limit",
                       base::sprintf("this sandbox already ran %d commands", kMaxRecordedCommands));
  }
  auto started = std::chrono::steady_clock::now();
  CommandSpec spec;
  spec.Argv = args.Argv;
  spec.WorkspaceRoot = root_;
  spec.WorkingDirectory = cwd;
  spec.Timeout = std::chrono::seconds(args.TimeoutSeconds == 0 ? kDefaultTimeoutSeconds : args.TimeoutSeconds);
  spec.MaxOutputBytes = kOutputBudget;
  spec.Environment = args.Environment;
  spec.NetworkMode = "deny";
  CommandOutcome outcome = commandRunner_->Run(ctx, spec);
  SandboxCommandRecord record;
  record.Argv = args.Argv;
  record.WorkingDir = cwd;
  record.ExitCode = outcome.result.ExitCode;
  record.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // A timeout or an exceeded output budget still yields a record, a log and a successful tool
  // result with a flag set. Any other runner error returns here, unrecorded, and does not count
  // towards the command limit.
  if (outcome.error) {
    const auto* coded = base::find<CommandRunnerError>(*outcome.error);
    if (coded == nullptr) return toolFailure("command_failed", "isolated sandbox command failed", *outcome.error);
    if (coded->Code == "command_timeout") {
      record.TimedOut = true;
    } else if (coded->Code == "command_output_exceeded") {
      record.Exceeded = true;
    } else {
      ToolError failure = toolError(coded->Code, coded->Message, *outcome.error);
      failure.Retryable = coded->Retryable;
      return std::unexpected(failure);
    }
    // Replaces the runner's exit code, since a command cut short has none of its own to report.
    record.ExitCode = -1;
  }
  const std::string& out = outcome.result.Stdout;
  const std::string& err = outcome.result.Stderr;
  std::string log = base::sprintf("== stdout (%d bytes) ==\n%s\n== stderr (%d bytes) ==\n%s\n",
                                  static_cast<int64_t>(out.size()), out, static_cast<int64_t>(err.size()), err);
  // The digest covers the whole log text with its headings, exactly the bytes writeLog stores, so
  // the file can be checked against it.
  record.LogSHA256 = runnerprotocol::sha256Hex(log);
  record.LogBytes = static_cast<int64_t>(log.size());
  if (!sandboxLogRoot_.empty()) {
    // commandMu_ is still held, so recorded has not gone stale: with two commands recorded this
    // writes 3.log, and command_index below is 3 as well.
    std::string path = base::filepath::join({sandboxLogRoot_, std::to_string(recorded + 1) + ".log"});
    if (auto written = writeLog(path, log); !written) {
      return toolFailure("sandbox_log_unavailable", "the command log could not be kept", written.error());
    }
    record.LogPath = path;
  }
  size_t index = 0;
  {
    std::lock_guard guard(sandboxMu_);
    sandboxCommands_.push_back(record);
    index = sandboxCommands_.size();
  }
  // The byte counts are those of the full captured streams, so a count above 32768 tells the
  // caller that the tail is cut.
  return resultObject({{"command_index", index},
                       {"exit_code", record.ExitCode},
                       {"duration_ms", record.DurationMS},
                       {"timed_out", record.TimedOut},
                       {"output_exceeded", record.Exceeded},
                       {"log_sha256", record.LogSHA256},
                       {"stdout_tail", tail(out)},
                       {"stderr_tail", tail(err)},
                       {"stdout_bytes", out.size()},
                       {"stderr_bytes", err.size()}});
}

// Holds commandMu_ until the packager returns, so that no sandbox command changes the workspace
// while it is being packaged. Every path must be accepted before the packager is called; one bad
// path refuses the whole request.
ToolResult Executor::sandboxPackage(const base::Context& ctx, const SandboxPackageArguments& args) {
  if (!sandboxPackager_) return toolFailure("sandbox_package_unavailable", "this sandbox cannot package results");
  if (args.Paths.size() > kMaxPackagePaths) {
    return toolFailure("invalid_arguments", base::sprintf("paths must have at most %d items", kMaxPackagePaths));
  }
  std::unique_lock lock(commandMu_, std::try_to_lock);
  if (!lock.owns_lock()) return busy("a sandbox command is still running");
  SandboxPackageRequest request;
  request.IncludeInput = args.IncludeInput;
  for (const auto& path : args.Paths) {
    auto accepted = packagePath(path);
    if (!accepted) return std::unexpected(accepted.error());
    request.Paths.push_back(std::move(*accepted));
  }
  {
    // Copies the records so that sandboxMu_ is free during packaging and sandboxStatus need not
    // wait for it.
    std::lock_guard guard(sandboxMu_);
    request.Commands = sandboxCommands_;
  }
  auto packaged = sandboxPackager_->Package(ctx, request);
  if (!packaged) {
    if (const auto* coded = base::find<ToolError>(packaged.error())) return std::unexpected(*coded);
    return toolFailure("sandbox_package_failed", "the sandbox result could not be packaged", packaged.error());
  }
  // An empty format keeps the one remembered from an earlier package.
  if (!packaged->Format.empty()) {
    std::lock_guard guard(sandboxMu_);
    sandboxPackageFormat_ = packaged->Format;
  }
  return base::json::toValue(*packaged);
}

// Returns the cleaned relative path as named, not the target of a symlink. An existing entry goes
// through existingPath; a missing one is judged by its nearest existing ancestor.
std::expected<std::string, ToolError> Executor::packagePath(std::string_view path) const {
  auto relative = relativePath(path, false);
  if (!relative) return std::unexpected(relative.error());
  struct stat st {};
  if (::fstatat(workspace_.fd(), relative->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    auto existing = existingPath(*relative, false);
    if (!existing) return std::unexpected(existing.error());
    return *relative;
  }
  // Only a missing entry goes on to the ancestor search. A path that runs through a regular file,
  // for instance, fails with ENOTDIR and is refused.
  if (errno != ENOENT) return std::unexpected(uninspectable(base::pathError("lstat", *relative, errno)));
  // A file a command deleted may still be named while its directory exists.
  std::string ancestor = base::filepath::dir(*relative);
  // For out/a/b.txt with only out left, out/a is missing and the loop stops at out. It ends at "."
  // at the latest, the workspace itself.
  while (ancestor != ".") {
    if (::fstatat(workspace_.fd(), ancestor.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) break;
    if (errno != ENOENT) return std::unexpected(uninspectable(base::pathError("lstat", ancestor, errno)));
    ancestor = base::filepath::dir(ancestor);
  }
  // The fstatat calls leave only the last component unfollowed, so a symlink earlier in the path
  // could lead outside. Opening the ancestor beneath the root catches that as EXDEV.
  auto resolved = workspace_.openBeneath(ancestor, O_PATH);
  if (!resolved) {
    if (base::errnoOf(resolved.error()) == EXDEV) {
      return toolFailure("path_outside_workspace", "workspace symlink escapes the leased root");
    }
    return toolFailure("path_unavailable", "workspace path does not exist", resolved.error());
  }
  // Tests the resolved location, since a symlink with a harmless name may point into private
  // metadata.
  if (isPrivateRelative(resolved->relative)) {
    return toolFailure("path_private", "workspace private metadata is unavailable");
  }
  return *relative;
}

ToolResult Executor::sandboxStatus() {
  bool running = true;
  // The lock lives only for this if statement. It is a probe, so status never waits for a running
  // command.
  if (std::unique_lock lock(commandMu_, std::try_to_lock); lock.owns_lock()) running = false;
  size_t commands = 0;
  int64_t milliseconds = 0;
  std::string format;
  {
    std::lock_guard guard(sandboxMu_);
    commands = sandboxCommands_.size();
    // Milliseconds are summed before the division: commands of 1500 and 700 ms report 2 seconds,
    // where rounding each down first would give 1.
    for (const auto& record : sandboxCommands_) milliseconds += record.DurationMS;
    format = sandboxPackageFormat_;
  }
  // Walks the tree afresh on each call and without commandMu_, so a running command may change
  // files while they are counted.
  const WalkTotals totals = measure(workspace_.fd());
  return resultObject({{"commands_run", commands},
                       {"busy", running},
                       {"commands_max", kMaxRecordedCommands},
                       {"command_seconds", milliseconds / 1000},
                       {"workspace_bytes", totals.bytes},
                       {"workspace_files", totals.files},
                       {"workspace_truncated", totals.truncated},
                       {"command_timeout_max", kMaxTimeoutSeconds},
                       {"log_cap_bytes", kOutputBudget},
                       {"network", "deny"},
                       {"secrets", "none"},
                       {"package_format", format.empty() ? "git_bundle_v3" : format},
                       {"package_requires_tap", policy_.SandboxPackageNeedsApproval}});
}

}  // namespace runnertools
