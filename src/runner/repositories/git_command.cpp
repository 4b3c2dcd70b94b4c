#include "runner/repositories/git_command.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/git_command.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "gitwork/config_guard_cache.h"
#include "gitwork/inspect.h"
#include "runner/repositories/git_output.h"

namespace runner::repositories {
namespace {

using base::trimSpace;

// Every link resolved; the error names the path as given.
base::Result<std::string> resolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return base::fail(base::pathError("lstat", path, errno));
  return std::string(resolved.get());
}

// The gitdir value of a worktree link file: the first line that starts with
// "gitdir:" decides; empty when none does.
std::string gitdirOf(std::string_view content) {
  while (!content.empty()) {
    const auto eol = content.find('\n');
    const std::string_view line = trimSpace(content.substr(0, eol));
    if (line.starts_with("gitdir:")) return std::string(trimSpace(line.substr(7)));
    if (eol == std::string_view::npos) break;
    content.remove_prefix(eol + 1);
  }
  return {};
}

// One `git -C dir <guards> args...` as runGit runs it: the worktree
// profile with the named guards as settings, sealed, extraEnv on top.
base::Result<base::ProcessResult> runGuarded(const base::Context& ctx, std::string_view dir,
                                             const std::vector<std::string>& guards,
                                             const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& extraEnv) {
  base::GitCommand command{.profile = base::kGitWorktree, .args = args, .dir = std::string(dir), .settings = guards};
  for (const auto& [name, value] : extraEnv) command.seal.set.push_back(name + "=" + value);
  base::ProcessOptions p = base::gitProcess(command);
  p.stdoutLimit = kGitOutputLimit;
  p.stderrMode = base::StderrMode::MergeIntoStdout;
  // A helper that Git leaves behind must not hold the call open through our
  // pipe once Git itself has exited.
  p.waitDelay = std::chrono::seconds(5);
  return base::runProcess(ctx, p);
}

// Variables of extraEnv that leave the configuration Git reads as it was
// (GIT_DIR is handled apart).
bool configNeutral(const std::string& name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "GIT_WORK_TREE",   "GIT_INDEX_FILE",     "GIT_OPTIONAL_LOCKS",  "GIT_AUTHOR_NAME",   "GIT_AUTHOR_EMAIL",
      "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE"};
  return std::ranges::find(kNames, name) != kNames.end();
}

// Every configuration file the query in dir under extraEnv reads, when they
// can be told without asking Git; nullopt sends every call to the query.
std::optional<std::vector<std::string>> watchedConfigFiles(std::string_view dir,
                                                           const std::map<std::string, std::string>& extraEnv) {
  std::string explicitGitDir;
  for (const auto& [name, value] : extraEnv) {
    if (name == "GIT_DIR") {
      if (value.empty()) return std::nullopt;
      explicitGitDir = value;
    } else if (!configNeutral(name)) {
      return std::nullopt;
    }
  }
  // The seal keeps the user's and the system's files out.
  const auto gitDir = gitwork::gitDirOf(std::string(dir), explicitGitDir);
  if (!gitDir) return std::nullopt;
  return gitwork::repositoryConfigFiles(*gitDir);
}

// The guards for the filter drivers and transports that dir's configuration
// names, read under the same environment as the command and asked of Git
// again only when a configuration file changed.
base::Result<std::vector<std::string>> guardsFor(const base::Context& ctx, std::string_view dir,
                                                 const std::map<std::string, std::string>& extraEnv) {
  const auto query = [&]() -> base::Result<std::vector<std::string>> {
    const auto listed = TRY(runGuarded(ctx, dir, {}, gitwork::guardedConfigQuery(), extraEnv));
    if (listed.stdoutTruncated) return base::fail("git output exceeded local bound");
    if (listed.exitCode == 1 && !listed.timedOut && !listed.canceled) return std::vector<std::string>{};  // no such key
    TRY(base::checkExit(listed));
    return gitwork::guardsForConfigNames(listed.stdoutData);
  };
  const auto files = watchedConfigFiles(dir, extraEnv);
  return files ? gitwork::sharedConfigGuardCache().guards(*files, query) : query();
}

// Git's own explanation of a failure (a full disk, a locked ref), redacted
// and bounded, joins the exit status as the innermost text: the part of the
// error that the logs show.
base::Error withGitExcerpt(const base::Error& exited, std::string_view output) {
  const std::string excerpt = redactGitDeliveryOutput(output, {});
  const auto* status = base::find<base::ExitError>(exited);
  if (excerpt.empty() || status == nullptr) return exited;
  return base::Error::withPayload(exited.text() + ": " + excerpt, exited.causes(), *status);
}

constexpr auto kWorktreeLockWaitSlice = std::chrono::milliseconds(50);

// One mutex per common Git directory while anyone holds or waits for it.
std::shared_ptr<std::timed_mutex> worktreeListMutex(const std::string& key) {
  static std::mutex registryMu;
  static std::map<std::string, std::weak_ptr<std::timed_mutex>> registry;
  std::lock_guard lock(registryMu);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = registry[key];
  auto mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<std::timed_mutex>();
    slot = mu;
  }
  return mu;
}

// The repository's common Git directory with every link resolved: a
// repository reached through a link, or through one of its own linked
// worktrees, has the same key.
std::string worktreeListKey(const base::Context& ctx, std::string_view dir) {
  auto common = runGit(ctx, dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (common) {
    if (auto resolved = resolveLinks(*common)) return *resolved;
  }
  if (auto resolved = resolveLinks(std::string(dir))) return *resolved;
  return std::string(dir);
}

}  // namespace

base::Result<WorktreeListLock> lockWorktreeList(const base::Context& ctx, std::string_view dir) {
  WorktreeListLock lock;
  lock.mu_ = worktreeListMutex(worktreeListKey(ctx, dir));
  lock.held_ = std::unique_lock(*lock.mu_, std::defer_lock);
  while (!lock.held_.try_lock_for(kWorktreeLockWaitSlice)) {
    if (auto err = ctx.err()) return base::fail(*err);
  }
  return lock;
}

base::Result<std::string> runWorktreeGit(const base::Context& ctx, std::string_view dir,
                                         const std::vector<std::string>& args) {
  const auto held = TRY(base::wrapped("git command failed", lockWorktreeList(ctx, dir)));
  std::vector<std::string> command{"worktree"};
  command.insert(command.end(), args.begin(), args.end());
  return runGit(ctx, dir, command);
}

base::Result<std::string> runGit(const base::Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  return runGit(ctx, dir, args, {});
}

base::Result<std::string> runGit(const base::Context& ctx, std::string_view dir, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& extraEnv) {
  const auto ran = TRY(base::wrap("git command failed", [&]() -> base::Result<base::ProcessResult> {
    const auto guards = TRY(guardsFor(ctx, dir, extraEnv));
    auto ran = TRY(runGuarded(ctx, dir, guards, args, extraEnv));
    if (auto exited = base::checkExit(ran); !exited) return base::fail(withGitExcerpt(exited.error(), ran.stdoutData));
    return ran;
  }));
  if (ran.stdoutTruncated) return base::fail("git output exceeded local bound");
  return std::string(trimSpace(ran.stdoutData));
}

base::Result<std::string> canonicalExistingDir(std::string_view path) {
  if (trimSpace(path).empty()) return base::fail("empty path");
  const std::string absolute = TRY(base::filepath::abs(path));
  const std::string resolved = TRY(resolveLinks(absolute));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return base::fail(base::pathError("stat", resolved, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail("path is not a directory");
  return base::filepath::clean(resolved);
}

bool insideRoots(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    auto rel = base::filepath::rel(root, path);
    if (!rel) continue;
    if (*rel == ".." || rel->starts_with("../")) continue;
    return true;
  }
  return false;
}

std::map<std::string, std::string> worktreeGitCommandEnvironment(std::string_view worktreePath,
                                                                 std::string_view repositoryPath) {
  if (repositoryPath.empty()) return {};
  const std::string link = base::filepath::join({worktreePath, ".git"});
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto content = base::readRegularFile(link, 64 << 10);  // a FIFO swapped in must not hang
  if (!content) return {};
  const std::string gitdir = gitdirOf(*content);
  if (gitdir.empty() || !base::filepath::isAbs(gitdir)) return {};
  // Checked and handed on in resolved form: a lexical check of the text would
  // let a link (or ".." after one) inside the repository lead Git elsewhere.
  auto resolvedGitdir = canonicalExistingDir(gitdir);
  auto resolvedRepository = canonicalExistingDir(repositoryPath);
  if (!resolvedGitdir || !resolvedRepository) return {};
  if (!insideRoots(*resolvedGitdir, {*resolvedRepository})) return {};
  return {
      {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_DIR", *resolvedGitdir},
      {"GIT_WORK_TREE", std::string(worktreePath)},
  };
}

}  // namespace runner::repositories
