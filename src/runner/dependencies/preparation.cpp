/*
 * Installs the dependencies of one repository worktree with the package manager its execution
 * profile names. prepareSessionDependencies drives the rest: it normalises the kind, hashes the
 * lock files, finds the executable, creates the kind's directories, takes the kind's lock, runs
 * the installer and derives the environment for later commands. The first step that fails ends the
 * call with its error. What sessions share lies on disk, in the directories under the dependency
 * root, so installs of one kind are serialised by a file lock there.
 */
#include "runner/dependencies/preparation.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "runner/dependencies/lock_digest.h"
#include "runner/environmentbuild/command_runner.h"
#include "runner/repositories/git_command.h"

namespace runner::dependencies {
namespace {

using namespace std::chrono_literals;

// The frozen flags make the installer work from the committed lock file instead of updating it, so
// the digest taken before the run still describes what was installed.
constexpr std::string_view kUvArgv[] = {"uv", "sync", "--frozen", "--all-extras"};
constexpr std::string_view kPnpmArgv[] = {"pnpm", "install", "--frozen-lockfile"};
constexpr std::string_view kGoArgv[] = {"go", "mod", "download"};
// The directory names "venv" and "gomodcache" are spelled out again in preparedCommandEnvironment;
// changing one place alone would point later commands at a directory the installer did not fill.
constexpr DependencyVariable kUvVariables[] = {{"UV_PROJECT_ENVIRONMENT", "venv"}};
constexpr DependencyVariable kGoVariables[] = {{"GOMODCACHE", "gomodcache"}};

// A kind is also a directory name and a lock file name under the dependency root, so it must be a
// single path element, and it must be lower case because checkedProfileKind lowers the profile's
// text before the lookup. "homes" is taken by the private HOME directories.
constexpr DependencyPreparation kDependencyPreparations[] = {
    {"python-uv", kUvArgv, "uv", kUvVariables},
    {"pnpm", kPnpmArgv, "pnpm", {}},
    {"go-mod", kGoArgv, "go", kGoVariables},
};

// The kinds whose toolchain root the commands get to read.
constexpr std::string_view kToolchainRootKinds[] = {"go-mod"};

constexpr std::string_view kConfinedSystemPath = "/usr/local/bin:/usr/bin:/bin";
constexpr auto kLockPoll = 50ms;

std::string temporaryDirectory() {
  const std::string tmp = base::trimmedEnvironment("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The greatest matching name that is an executable file, or empty.
std::string greatestPatternMatch(const std::string& pattern) {
  // Zeroed so that globfree below has a valid structure to work on even when glob fails or matches
  // nothing.
  glob_t matches{};
  std::string found;
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    std::vector<std::string> paths(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
    // Sorted again because glob orders by the locale's collation. This order compares the whole
    // path bytewise, not by version number: ".../1.9/bin/go" comes after ".../1.10/bin/go" and is
    // tried first.
    std::ranges::sort(paths);
    for (auto it = paths.rbegin(); it != paths.rend() && found.empty(); ++it) {
      if (isExecutableFile(*it)) found = *it;
    }
  }
  ::globfree(&matches);
  return found;
}

// The directory made when missing; one that exists must be a real
// directory of this user, since installers run from what it holds and
// candidates may lie in a shared temporary directory.
base::Result<> ownPrivateDir(const std::string& path) {
  TRY(base::makePrivateDir(path));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link planted under this name is refused even when
  // it leads to a directory of this user.
  if (::lstat(path.c_str(), &st) != 0) return base::fail(base::pathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::fail(path + " is not a directory of this user");
  }
  return {};
}

// The path against the runner's working directory: the installer runs in
// the worktree, where a relative root would land in the repository.
std::string absolute(const std::string& path) {
  auto made = base::filepath::abs(path);
  return made ? *made : path;
}

// The directory every session of every kind keeps its files under.
base::Result<std::string> preparedDependencyRoot(const SessionSettings& settings) {
  // The first choice lies beside the worktrees, or in the temporary directory when no worktree
  // root is set. The second is tried on any failure of the first, including a directory owned by
  // someone else, and the final error carries both reasons.
  const std::string first = absolute(base::filepath::join(
      {settings.worktreeRoot.empty() ? temporaryDirectory() : settings.worktreeRoot, ".session-deps"}));
  auto made = ownPrivateDir(first);
  if (made) return first;
  const std::string second = absolute(base::filepath::join({temporaryDirectory(), "talvendo-session-deps"}));
  auto fallback = ownPrivateDir(second);
  if (fallback) return second;
  return base::fail(base::sprintf("no writable dependency root (%s: %v; %s: %v)", first, made.error().text(), second,
                                  fallback.error().text()));
}

// Holds the kind's lock file so that one preparation of a kind runs at a
// time, also across runner processes that share the dependency root.
class KindLock {
 public:
  static base::Result<KindLock> acquire(const base::Context& ctx, const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC keeps the descriptor
    // out of child processes: a flock belongs to the open file, so an installer's leftover child
    // holding a copy would keep the kind locked after the runner closed its own.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::fail(base::pathError("open", path, errno));
    // Polls without blocking, because a blocking flock would not notice that ctx has ended; an
    // error from the sleep ends the wait. Each call opens the file anew, so two sessions inside
    // one process exclude each other as well.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return base::fail(base::pathError("flock", path, errno));
      TRY(ctx.sleep(kLockPoll));
    }
    // The lock file stays on disk after release. Removing it would let one session lock the old
    // file while another creates and locks a new one under the same name.
    return KindLock(std::move(fd));
  }

 private:
  explicit KindLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // closing it releases the lock
};

// The kind's private HOME and lock, and the variables' directories.
struct KindDirectories {
  std::string home;
  std::string lock;
  std::string dependencyRoot;          // empty without variables
  std::vector<std::string> variables;  // "NAME=<directory>"
};

// Lays out one kind under the shared root. With root "/work/.session-deps" and "go-mod", HOME is
// "/work/.session-deps/homes/go-mod", the lock is "/work/.session-deps/go-mod.lock" and the
// variable is "GOMODCACHE=/work/.session-deps/go-mod/gomodcache". It runs before the lock is held,
// so it must do no more than create directories.
base::Result<KindDirectories> kindDirectories(const DependencyPreparation& preparation,
                                              const SessionSettings& settings) {
  const std::string root = TRY(preparedDependencyRoot(settings));
  KindDirectories dirs{.home = base::filepath::join({root, "homes", preparation.kind}),
                       .lock = base::filepath::join({root, std::string(preparation.kind) + ".lock"})};
  if (auto made = base::makePrivateDir(dirs.home); !made) {
    return base::fail(base::errorf("dependency root %q is unavailable: %w", dirs.home, made.error()));
  }
  // Returning here leaves dependencyRoot empty, as for "pnpm"; preparedCommandEnvironment reads
  // that as nothing to set.
  if (preparation.environment.empty()) return dirs;
  dirs.dependencyRoot = base::filepath::join({root, preparation.kind});
  for (const auto& variable : preparation.environment) {
    const std::string dir = base::filepath::join({dirs.dependencyRoot, variable.directory});
    if (auto made = base::makePrivateDir(dir); !made) {
      return base::fail(base::errorf("dependency root %q is unavailable: %w", dir, made.error()));
    }
    dirs.variables.push_back(std::string(variable.name) + "=" + dir);
  }
  return dirs;
}

// Builds the complete environment, so a runner variable not listed here does not reach the
// installer. The executable's directory leads PATH, so helpers beside it win. For "/opt/go/bin/go"
// and a runner PATH of "/usr/bin::tools:/bin" the result is "PATH=/opt/go/bin:/usr/bin:/bin".
std::vector<std::string> installerEnvironment(const std::string& executable, const SessionSettings& settings,
                                              const KindDirectories& dirs) {
  // Empty or relative entries of the runner's PATH are left out: in the
  // installer they would search the worktree the repository fills.
  std::string path = "PATH=" + base::filepath::dir(executable);
  for (const auto& entry : base::filepath::splitList(settings.runnerPath)) {
    if (base::filepath::isAbs(entry)) path += ":" + entry;
  }
  std::vector<std::string> env = {std::move(path), "HOME=" + dirs.home, "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                  "GIT_TERMINAL_PROMPT=0"};
  env.insert(env.end(), dirs.variables.begin(), dirs.variables.end());
  return env;
}

// For "python-uv", the wheels its uv.lock pins from the private feed.
base::Result<> materialiseWheelsFor(const base::Context& ctx, std::string_view kind, const std::string& worktree,
                                    const SessionSettings& settings) {
  if (kind != "python-uv") return {};
  const std::string lock = base::filepath::join({worktree, "uv.lock"});
  struct stat st {};
  // Without a uv.lock there is nothing to fetch, which is not an error here. lstat lets a symbolic
  // link count as present and leaves judging it to the fetch.
  if (::lstat(lock.c_str(), &st) != 0) return {};
  auto fetched = materialiseInternalWheels(ctx, worktree, lock, settings.wheels);
  if (!fetched) return base::fail(base::errorf("internal wheels could not be materialised: %w", fetched.error()));
  if (*fetched > 0) {
    logging::logf(logging::Level::Info, "materialised %d internal wheel(s) the lock pins",
                  static_cast<int64_t>(*fetched));
  }
  return {};
}

base::Result<> runInstaller(const base::Context& limited, const std::string& worktree, std::vector<std::string> argv,
                            std::vector<std::string> env) {
  // The installer starts in the worktree, where it finds the repository's manifest and lock files.
  base::ProcessOptions options{.argv = std::move(argv), .dir = worktree, .env = std::move(env)};
  // The end of the output says why an install failed, however much came
  // before it.
  environmentbuild::BoundedCommandBuffer output;
  options.stderrMode = base::StderrMode::MergeIntoStdout;
  options.outputSink = [&output](int, std::string_view bytes) { output.write(bytes); };
  auto result = base::runProcess(limited, options);
  if (result && result->success()) return {};
  // The failure text holds only the installer's output; say why it never ran.
  if (!result) logging::logf(logging::Level::Warn, "dependency installer did not start: %v", result.error().text());
  // Checked after success, so an install that finished just as the limit ran out still counts. The
  // context derives from the caller's, so a cancellation by the caller gives this text too.
  if (limited.done()) {
    return base::fail("dependency preparation exceeded " + base::formatDuration(kPreparationTimeLimit));
  }
  return base::fail("dependency preparation failed: " + environmentbuild::commandFailureTail(output.tail()));
}

// Returns the normalised kind, so " Go-Mod " becomes "go-mod", and guarantees that the table has
// an entry for it. The callers' later lookups and string comparisons rely on both.
base::Result<std::string> checkedProfileKind(const runnerprotocol::RepositoryExecutionProfile* profile) {
  if (profile == nullptr) return base::fail("repository execution profile is unavailable");
  std::string kind = base::toLowerUnicode(base::trimSpace(profile->dependency_kind));
  if (dependencyPreparation(kind) == nullptr) {
    return base::fail(base::sprintf("runner cannot prepare dependency kind %q", kind));
  }
  if (profile->runtime_install || profile->mutable_cache) {
    return base::fail("session-prepared dependencies forbid runtime installs and mutable caches");
  }
  return kind;
}

}  // namespace

// Returns a pointer into the constant table, which stays valid for the life of the program.
const DependencyPreparation* dependencyPreparation(std::string_view kind) {
  for (const auto& preparation : kDependencyPreparations) {
    if (preparation.kind == kind) return &preparation;
  }
  return nullptr;
}

ToolchainSearch ToolchainSearch::fromEnvironment() {
  ToolchainSearch search;
  search.binDirs = base::trimmedEnvironment("TALVENDO_TOOLCHAIN_BIN_DIRS");
  return search;
}

SessionSettings SessionSettings::fromEnvironment() {
  SessionSettings settings;
  settings.toolchains = ToolchainSearch::fromEnvironment();
  settings.worktreeRoot = base::trimmedEnvironment("QUARNEL_RUNNER_WORKTREE_ROOT");
  // An unset PATH leaves runnerPath empty; the installer's PATH then holds just the executable's
  // directory.
  if (const char* path = ::getenv("PATH")) settings.runnerPath = path;
  settings.wheels = WheelFeedSettings::fromEnvironment();
  return settings;
}

// An explicitly configured directory beats the installed toolchains, and those beat $PATH. Within
// binDirs the listed order decides, and a directory lacking an executable file of that name is
// passed over.
base::Result<std::string> resolveToolchainExecutable(std::string_view name, const ToolchainSearch& search) {
  for (const auto& entry : base::filepath::splitList(base::trimSpace(search.binDirs))) {
    // A relative directory would name one file here and another in the
    // worktree the installer runs in.
    const auto dir = base::trimSpace(entry);
    if (!base::filepath::isAbs(dir)) continue;
    const std::string candidate = base::filepath::join({dir, name});
    if (isExecutableFile(candidate)) return candidate;
  }
  for (const auto& pattern : search.patterns) {
    if (auto found = greatestPatternMatch(base::filepath::join({pattern, name})); !found.empty()) return found;
  }
  return base::lookPath(name);
}

// Uses the same search as prepareSessionDependencies, so with equal settings a kind is announced
// only if its executable can be found.
std::vector<std::string> PreparableDependencyCapabilities(const ToolchainSearch& search) {
  std::vector<std::string> capabilities;
  for (const auto& preparation : kDependencyPreparations) {
    if (resolveToolchainExecutable(preparation.requiredExecutable, search)) {
      capabilities.push_back("deps-kind-" + std::string(preparation.kind));
    }
  }
  std::ranges::sort(capabilities);
  return capabilities;
}

// PATH is rebuilt from the prepared directories and the fixed system path; the runner's own PATH
// is not passed on. "go-mod" needs its toolchain root as well, since GOROOT and the go binary come
// from there.
std::map<std::string, std::string> preparedCommandEnvironment(std::string_view kind, const std::string& dependencyRoot,
                                                              const std::string& toolchainRoot) {
  if (dependencyRoot.empty()) return {};
  const std::string systemPath(kConfinedSystemPath);
  if (kind == "python-uv") {
    const std::string venv = base::filepath::join({dependencyRoot, "venv"});
    return {{"VIRTUAL_ENV", venv},
            {"PYTHONNOUSERSITE", "1"},
            {"PATH", base::filepath::join({venv, "bin"}) + ":" + systemPath}};
  }
  if (kind == "go-mod" && !toolchainRoot.empty()) {
    return {{"PATH", base::filepath::join({toolchainRoot, "bin"}) + ":" + systemPath},
            {"GOMODCACHE", base::filepath::join({dependencyRoot, "gomodcache"})},
            {"GOROOT", toolchainRoot}};
  }
  return {};
}

base::Result<PreparedDependencies> prepareSessionDependencies(const base::Context& ctx, const std::string& worktree,
                                                              const runnerprotocol::RepositoryExecutionProfile* profile,
                                                              const SessionSettings& settings) {
  const std::string kind = TRY(checkedProfileKind(profile));
  // The dereference relies on checkedProfileKind having found this kind in the table.
  const DependencyPreparation& preparation = *dependencyPreparation(kind);
  auto canonical = repositories::canonicalExistingDir(worktree);
  if (!canonical) return base::fail("repository worktree is unavailable");
  // Hashing precedes everything that writes, so a bad lock file path fails before any directory is
  // made, and the digest describes the files as they were before the installer ran.
  auto locks = TRY(hashRepositoryLockFiles(*canonical, profile->dependency_lock_files));
  auto executable = resolveToolchainExecutable(preparation.requiredExecutable, settings.toolchains);
  if (!executable) {
    return base::fail(
        base::sprintf("runner image does not carry %q for dependency kind %q", preparation.requiredExecutable, kind));
  }
  // Must come before the lock is taken, because the lock file lives in the root this creates.
  const auto dirs = TRY(kindDirectories(preparation, settings));
  // Sessions of one kind share its directories: one installs at a time, and
  // waiting for another does not count against the time limit.
  const auto held = TRY(KindLock::acquire(ctx, dirs.lock));

  // Started after the lock is held, so the reported Duration covers fetching wheels and installing
  // but not waiting for another session.
  const auto started = base::Clock::now();
  const auto limited = base::Context::withTimeout(ctx, kPreparationTimeLimit);
  std::vector<std::string> argv{*executable};
  // Skips the table's argv[0], a bare name, since the resolved path already stands in its place.
  argv.insert(argv.end(), preparation.argv.begin() + 1, preparation.argv.end());
  TRY(materialiseWheelsFor(ctx, kind, *canonical, settings));
  TRY(runInstaller(limited, *canonical, std::move(argv), installerEnvironment(*executable, settings, dirs)));

  // kind is copied, not moved, because the lookups below still need it.
  PreparedDependencies prepared{.Kind = kind,
                                .LockFiles = std::move(locks.lockFiles),
                                .LockDigest = std::move(locks.digest),
                                .Duration = base::Clock::now() - started,
                                .DependencyRoot = dirs.dependencyRoot};
  if (std::ranges::find(kToolchainRootKinds, kind) != std::end(kToolchainRootKinds)) {
    // Two levels up from the executable: "/opt/talvendo/toolchains/go1/bin/go" gives
    // "/opt/talvendo/toolchains/go1".
    prepared.ToolchainRoot = base::filepath::dir(base::filepath::dir(*executable));
  }
  // Reads DependencyRoot and ToolchainRoot, so both must be set by now.
  prepared.Environment = preparedCommandEnvironment(kind, prepared.DependencyRoot, prepared.ToolchainRoot);
  return prepared;
}

}  // namespace runner::dependencies
