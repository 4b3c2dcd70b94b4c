// The workspace Git tools: status, diff, add, commit and log, each through
// the hardened Git runner.
#include "runnertools/git_tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/git_command.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/strings.h"
#include "gitwork/config_guard_cache.h"
#include "gitwork/inspect.h"

namespace runnertools {

namespace {

constexpr size_t kMaxGitAddPaths = 128;
// Counted in bytes of the trimmed message, so text with multi-byte characters reaches the bound
// with fewer than 4096 characters.
constexpr size_t kMaxCommitMessageBytes = 4096;
constexpr int64_t kDefaultLogLimit = 20;
constexpr int64_t kMaxLogLimit = 100;

// Git's prompts and pagers have nothing to talk to; the sealing itself
// comes from the launcher.
constexpr auto kToolEnvironment = std::to_array<std::string_view>({
    "GIT_ASKPASS=/bin/false",
    "GIT_PAGER=cat",
    "PAGER=cat",
    "SSH_ASKPASS=/bin/false",
});

// The kit's sealed environment with the above; Git's messages stay in the
// agent's own locale.
base::GitSeal toolSeal() {
  return {.kept = base::gitKeptVariables(), .set = {kToolEnvironment.begin(), kToolEnvironment.end()}};
}

// Returning std::unexpected rather than an expected lets one helper serve every result type here,
// ToolResult included.
std::unexpected<ToolError> refused(std::string code, std::string message,
                                   std::optional<base::Error> cause = std::nullopt) {
  return std::unexpected(toolError(std::move(code), std::move(message), std::move(cause)));
}

std::unexpected<ToolError> gitFailed(base::Error cause) {
  return refused("git_failed", "local Git operation failed", std::move(cause));
}

std::unexpected<ToolError> outputExceeded(std::optional<base::Error> cause = std::nullopt) {
  return refused("git_output_exceeded", "local Git output exceeded its bound", std::move(cause));
}

// The agent writes the workspace and so its configuration too; the config's
// filter drivers come on top of the profile as settings.
base::ProcessOptions workspaceGitProcess(const Executor& executor, std::vector<std::string> settings,
                                         const std::vector<std::string>& args, size_t limit) {
  base::ProcessOptions p = base::gitProcess({.profile = base::kGitAgentWorktree,
                                             .args = args,
                                             .gitDir = executor.gitDir(),
                                             .workTree = executor.root(),
                                             .settings = std::move(settings),
                                             .seal = toolSeal()});
  p.dir = executor.root();
  p.stdoutLimit = limit;
  // Standard error joins standard output, so one limit covers both streams and Git's own messages
  // appear in the text the tools return.
  p.stderrMode = base::StderrMode::MergeIntoStdout;
  p.waitDelay = kGitOutputGrace;
  return p;
}

// The query's failures, kept apart from Git's own as the tools report them.
struct OutputExceeded {};

// The "-c" arguments that switch off every filter driver and transport the
// repository's configuration names, asked of Git again only when the
// configuration files changed. The query is ours, not the caller's, so it
// has the shared bound rather than the policy's.
std::expected<std::vector<std::string>, ToolError> configGuards(const base::Context& ctx, const Executor& executor) {
  // Runs only when the cache calls for it. It passes no settings of its own because the guards are
  // what it is computing.
  const auto query = [&]() -> base::Result<std::vector<std::string>> {
    auto p = workspaceGitProcess(executor, {}, gitwork::guardedConfigQuery(), gitwork::kGitOutputLimit);
    auto ran = TRY(base::runProcess(ctx, p));
    // Tested before the exit code: a list cut short could miss a driver, and the guards built from
    // it would leave that one switched on. The payload type lets the code below tell this failure
    // from Git's own.
    if (ran.stdoutTruncated) return base::fail(base::Error::withPayload("git output exceeded", {}, OutputExceeded{}));
    // Git's config lookup exits with 1 when nothing matches, which means no guards are needed. A
    // run that was timed out or cancelled gave no answer, so its exit code must not be read that
    // way.
    if (ran.exitCode == 1 && !ran.timedOut && !ran.canceled) return std::vector<std::string>{};  // no such key
    TRY(base::checkExit(ran));
    return gitwork::guardsForConfigNames(ran.stdoutData);
  };
  auto guards = gitwork::sharedConfigGuardCache().guards(gitwork::repositoryConfigFiles(executor.gitDir()), query);
  if (!guards) {
    if (base::find<OutputExceeded>(guards.error()) != nullptr) return outputExceeded();
    return gitFailed(guards.error());
  }
  return std::move(*guards);
}

ToolResult gitOutput(const base::Context& ctx, const Executor& executor, const std::vector<std::string>& args,
                     std::string_view key) {
  auto output = runWorkspaceGit(ctx, executor, args);
  if (!output) return std::unexpected(output.error());
  return base::json::Value::object({{std::string(key), std::move(*output)}});
}

// Normalised, "/"-separated paths; bounded for git.add.
std::expected<std::vector<std::string>, ToolError> gitPaths(const std::vector<std::string>& paths, bool bounded) {
  // git.add must name its paths, while git.diff passes bounded as false and may give none, which
  // means the whole diff. The numbers in the message have to follow kMaxGitAddPaths.
  if (bounded && (paths.empty() || paths.size() > kMaxGitAddPaths)) {
    return refused("path_invalid", "Git paths must contain between 1 and 128 values");
  }
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto relative = relativePath(path, false);
    if (!relative) return std::unexpected(relative.error());
    // A leading ":" has a meaning to Git even after "--", as in ":!docs", which excludes a path. A
    // file whose name really begins with a colon is refused as well.
    if (relative->starts_with(":")) return refused("path_invalid", "Git pathspec magic is unavailable");
    out.push_back(std::move(*relative));
  }
  return out;
}

// The regular file at relative, opened for reading without following its
// last element; nullopt when it does not exist (its directory included).
std::expected<std::optional<base::UniqueFd>, ToolError> openStagedFile(const Executor& executor,
                                                                       const std::string& relative) {
  auto parent = executor.workspace().openParent(relative);
  if (!parent) {
    // An error that carries no errno becomes 0, matches neither case below and ends as
    // "path_invalid".
    const int err = base::errnoOf(parent.error()).value_or(0);
    if (err == ENOENT) return std::nullopt;
    if (err == EXDEV) return refused("path_outside_workspace", "git.add path escapes the leased root");
    return refused("path_invalid", "git.add accepts regular files or deleted tracked paths", parent.error());
  }
  // Borrowed from parent, which keeps the directory open until this function returns. Both calls
  // below resolve the name against this descriptor, so they look in the same directory even if its
  // path is renamed meanwhile.
  const int dir = parent->dir.fd.get();
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a symbolic link as itself, so the regular-file test below refuses
  // it instead of judging its target.
  if (::fstatat(dir, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return refused("path_invalid", "git.add accepts regular files or deleted tracked paths",
                   base::pathError("lstat", relative, errno));
  }
  if (!S_ISREG(st.st_mode)) return refused("path_invalid", "git.add accepts regular files or deleted tracked paths");
  // Tested on the path the opened parent reports, not on the string the caller sent.
  if (isPrivateRelative(joinRelative(parent->dir.relative, parent->name))) {
    return refused("path_private", "workspace private metadata is unavailable");
  }
  // What Git hashes is this open file, whatever the name points at later.
  base::UniqueFd file(::openat(dir, parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The name may be replaced between fstatat and openat, so the opened file must have the same
  // inode and device as the one checked above. O_NONBLOCK keeps the open from hanging if a FIFO
  // took the name in between.
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    return refused("path_invalid", "git.add accepts regular files or deleted tracked paths");
  }
  return std::optional<base::UniqueFd>(std::move(file));
}

// Updates the index for one path without "git add": a missing file becomes a removal, while an
// existing one is written as a blob from its open descriptor and then entered under its mode, hash
// and path. The index is touched only by the last Git call of either branch.
std::expected<void, ToolError> stagePath(const base::Context& ctx, const Executor& executor,
                                         const std::string& relative) {
  auto file = openStagedFile(executor, relative);
  if (!file) return std::unexpected(file.error());
  if (!*file) {
    auto removed = runWorkspaceGit(ctx, executor, {"update-index", "--remove", "--", relative});
    if (!removed) return std::unexpected(removed.error());
    return {};
  }
  // Read from the descriptor that is hashed below, so mode and content belong to the same file.
  struct stat st {};
  if (::fstat((*file)->get(), &st) != 0) {
    return refused("path_invalid", "git.add accepts regular files or deleted tracked paths",
                   base::pathError("stat", relative, errno));
  }
  // The descriptor arrives in Git as number 3, hence the path /dev/fd/3. "-w" stores the blob,
  // without which the index entry would name an object the repository lacks. "--no-filters" keeps
  // the bytes as they are, with no clean filter or line-ending conversion.
  auto hashed = runWorkspaceGit(ctx, executor, {"hash-object", "-w", "--no-filters", "--", "/dev/fd/3"},
                                {(*file)->get()});
  if (!hashed) return std::unexpected(hashed.error());
  // Git records just these two modes for regular files, and one execute bit is enough: 0744 & 0111
  // is 0100, giving 100755, while 0640 gives 100644.
  const std::string mode = (st.st_mode & 0111) != 0 ? "100755" : "100644";
  // The hash comes back with a newline that must go before it is joined. Git takes everything
  // after the second comma as the path, so commas in a file name do no harm.
  const std::string info = mode + "," + std::string(base::trimSpace(*hashed)) + "," + relative;
  auto added = runWorkspaceGit(ctx, executor, {"update-index", "--add", "--cacheinfo", info});
  if (!added) return std::unexpected(added.error());
  return {};
}

}  // namespace

std::expected<std::string, ToolError> runWorkspaceGit(const base::Context& ctx, const Executor& executor,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<int>& extraFiles) {
  if (executor.gitDir().empty()) return refused("git_unavailable", "local Git metadata is unavailable");
  // One deadline covers the guard query and the command together: if the query takes 5 seconds,
  // the command has 115 left.
  const auto bounded = base::Context::withTimeout(ctx, kGitCallBound);
  const auto guards = configGuards(bounded, executor);
  // Without guards the command is not run at all.
  if (!guards) return std::unexpected(guards.error());
  auto p =
      workspaceGitProcess(executor, std::move(*guards), args, static_cast<size_t>(executor.policy().MaxGitOutputBytes));
  p.extraFiles = extraFiles;
  auto ran = base::runProcess(bounded, p);
  if (!ran) return gitFailed(ran.error());
  // A failed run whose output was also cut is reported as exceeding the bound, with the exit error
  // kept as its cause.
  if (auto exited = base::checkExit(*ran); !exited) {
    if (ran->stdoutTruncated) return outputExceeded(exited.error());
    return gitFailed(exited.error());
  }
  // Cut output is an error even when Git succeeded, so callers never get partial text as if it
  // were whole.
  if (ran->stdoutTruncated) return outputExceeded();
  return std::move(ran->stdoutData);
}

ToolResult Executor::gitStatus(const base::Context& ctx) {
  // "--untracked-files=all" lists each file inside an untracked directory, where Git would
  // otherwise show just the directory.
  return gitOutput(ctx, *this, {"status", "--short", "--branch", "--untracked-files=all"}, "status");
}

ToolResult Executor::gitDiff(const base::Context& ctx, const GitDiffArguments& args) {
  auto paths = gitPaths(args.Paths, false);
  if (!paths) return std::unexpected(paths.error());
  // Both options stop Git from running external programs, configured for diffs or for text
  // conversion, while it prints.
  std::vector<std::string> command = {"diff", "--no-ext-diff", "--no-textconv"};
  // With "--cached" the index is compared with HEAD, without it the working tree with the index.
  if (args.Staged) command.push_back("--cached");
  // Keeps a path from being read as an option or a revision.
  command.push_back("--");
  command.insert(command.end(), paths->begin(), paths->end());
  auto output = runWorkspaceGit(ctx, *this, command);
  if (!output) return std::unexpected(output.error());
  return base::json::Value::object({{"diff", std::move(*output)}, {"staged", args.Staged}});
}

ToolResult Executor::gitAdd(const base::Context& ctx, const GitAddArguments& args) {
  auto paths = gitPaths(args.Paths, true);
  if (!paths) return std::unexpected(paths.error());
  // Paths are staged in the order given and the first failure ends the call. Those before it stay
  // staged: if the third fails, the first two are already in the index.
  for (const auto& path : *paths) {
    if (auto staged = stagePath(ctx, *this, path); !staged) return std::unexpected(staged.error());
  }
  // Taken before the vector is moved into the result. A path given twice is staged twice and
  // counted twice.
  const auto count = static_cast<int64_t>(paths->size());
  return base::json::Value::object({{"count", count}, {"staged_paths", std::move(*paths)}});
}

ToolResult Executor::gitCommit(const base::Context& ctx, const GitCommitArguments& args) {
  const std::string message(base::trimSpace(args.Message));
  // The message travels as a process argument, which ends at the first NUL, so one inside it would
  // cut the text short.
  if (message.empty() || message.size() > kMaxCommitMessageBytes || message.find('\0') != std::string::npos) {
    return refused("commit_message_invalid", "commit message must contain 1 to 4096 characters");
  }
  // The identity is given with "-c" before the subcommand, where Git expects it. "--no-verify"
  // skips the pre-commit and commit-msg hooks, and "--no-gpg-sign" overrides a configuration that
  // asks for signing. With nothing staged Git exits non-zero, which surfaces as "git_failed".
  auto summary =
      runWorkspaceGit(ctx, *this,
                      {"-c", "user.name=" + std::string(kCommitUserName), "-c", "user.email=" + commitUserEmail(),
                       "commit", "--no-verify", "--no-gpg-sign", "-m", message});
  if (!summary) return std::unexpected(summary.error());
  // A separate call, made after the commit exists: an error here does not undo it.
  auto head = runWorkspaceGit(ctx, *this, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  return base::json::Value::object(
      {{"head_oid", std::string(base::trimSpace(*head))}, {"summary", std::move(*summary)}});
}

ToolResult Executor::gitLog(const base::Context& ctx, const GitLogArguments& args) {
  // Only 0 stands for the default of 20. Other values outside the range are refused, not clamped,
  // so -1 and 101 both fail.
  const int64_t limit = args.Limit == 0 ? kDefaultLogLimit : args.Limit;
  if (limit < 1 || limit > kMaxLogLimit) return refused("log_limit_invalid", "git.log limit must be between 1 and 100");
  // Each line holds hash, author date and subject, split by tabs. The subject comes last because
  // it may contain tabs itself. A branch without commits makes Git fail.
  auto output = runWorkspaceGit(ctx, *this,
                                {"log", "--no-decorate", "--format=%H%x09%aI%x09%s", "-n", std::to_string(limit)});
  if (!output) return std::unexpected(output.error());
  return base::json::Value::object({{"limit", limit}, {"log", std::move(*output)}});
}

}  // namespace runnertools
