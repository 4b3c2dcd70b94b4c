#include "gitwork/inspect.h"

#include <errno.h>

#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/git_command.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "gitwork/config_guard_cache.h"

namespace gitwork {
namespace {

const std::vector<std::string> kGuardedConfigQuery = {"config", "-z", "--name-only", "--get-regexp",
                                                      "^(filter|protocol)\\."};

// An identity file longer than this is broken, not an identity.
constexpr size_t kIDFileLimit = 64 << 10;

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// "git rev-list --left-right --count <base>...HEAD" prints behind, ahead.
void countAgainstBase(const base::Context& ctx, std::string_view dir, std::string_view baseRef,
                      const std::vector<std::string>& guards, const base::GitSeal& seal, Snapshot& snap) {
  auto out = git(ctx, dir, {"rev-list", "--left-right", "--count", std::string(baseRef) + "...HEAD"}, guards, seal);
  if (!out) return;
  const auto parts = base::splitFields(*out);
  if (parts.size() != 2) return;
  auto behind = base::parseInt(parts[0]);
  auto ahead = base::parseInt(parts[1]);
  if (!behind || !ahead) return;
  snap.BehindCount = *behind;
  snap.AheadCount = *ahead;
}

base::Result<std::string> ensureFingerprint(const base::Context& ctx, std::string_view dir) {
  auto current = git(ctx, dir, {"config", "--local", "--get", "talvendo.repositoryFingerprint"});
  if (current && !current->empty()) return *current;
  const std::string id = TRY(randomID());
  TRY(git(ctx, dir, {"config", "--local", "talvendo.repositoryFingerprint", id}));
  return id;
}

// The files Git reads for the guard query in dir under seal, when they can
// be told without asking Git; nullopt sends every call to the query.
std::optional<std::vector<std::string>> watchedConfigFiles(std::string_view dir, const base::GitSeal& seal) {
  // An entry set by the caller could name another repository or file.
  if (!seal.set.empty()) return std::nullopt;
  const auto gitDir = gitDirOf(std::string(dir));
  if (!gitDir) return std::nullopt;
  const auto own = repositoryConfigFiles(*gitDir);
  if (seal.userConfig == base::GitUserConfig::Off) return own;
  auto files = userConfigFiles();
  if (!files) return std::nullopt;
  files->insert(files->end(), own.begin(), own.end());
  return files;
}

}  // namespace

base::Result<std::string> git(const base::Context& ctx, std::string_view dir, const std::vector<std::string>& args,
                              const std::vector<std::string>& extraGuards, const base::GitSeal& seal) {
  const std::string name = joined(args);
  // The worktree's owner may have planted any of these settings; a partial
  // clone's promisor would start a transport, and no command here needs one.
  base::ProcessOptions p = base::gitProcess(
      {.profile = base::kGitWorktree, .args = args, .dir = std::string(dir), .settings = extraGuards, .seal = seal});
  p.stdoutLimit = kGitOutputLimit;
  p.stderrMode = base::StderrMode::MergeIntoStdout;
  // A helper Git leaves behind must not hold the call open through our pipe.
  p.waitDelay = std::chrono::seconds(5);
  auto ran = base::runProcess(ctx, p);
  if (!ran) return base::fail(base::errorf("git %s: %w: %s", name, ran.error(), ""));
  if (ran->stdoutTruncated) return base::fail(base::errorf("git %s: git output exceeded local bound", name));
  const std::string output(base::trimSpace(ran->stdoutData));
  if (auto exited = base::checkExit(*ran); !exited) {
    return base::fail(base::errorf("git %s: %w: %s", name, exited.error(), output));
  }
  return output;
}

const std::vector<std::string>& guardedConfigQuery() { return kGuardedConfigQuery; }

base::Result<std::vector<std::string>> guardsForConfigNames(std::string_view rest) {
  std::vector<std::string> guards;
  std::string last;
  while (!rest.empty()) {
    const std::string_view key = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), key.size() + 1));
    const auto section = key.find('.');
    const auto dot = key.rfind('.');
    if (dot == section) continue;  // no subsection: protocol.allow is in the profile
    const std::string_view kind = key.substr(0, section);
    const std::string name(key.substr(section + 1, dot - section - 1));
    if (name.find('=') != std::string::npos || name.find('\n') != std::string::npos) {
      return base::fail(base::errorf("%s name %q cannot be switched off", kind, name));
    }
    const std::string prefix = std::string(kind) + "." + name;
    if (prefix == last) continue;
    last = prefix;
    if (kind == "protocol") {
      guards.insert(guards.end(), {"-c", prefix + ".allow=never"});
      continue;
    }
    for (const char* setting : {".clean=", ".smudge=", ".process=", ".required=false"}) {
      guards.insert(guards.end(), {"-c", prefix + setting});
    }
  }
  return guards;
}

base::Result<std::vector<std::string>> configGuards(const base::Context& ctx, std::string_view dir,
                                                    const base::GitSeal& seal) {
  const auto query = [&]() -> base::Result<std::vector<std::string>> {
    // Exit status 1 is "no such key": nothing to switch off.
    auto names = git(ctx, dir, kGuardedConfigQuery, {}, seal);
    if (!names) {
      const auto* exit = base::find<base::ExitError>(names.error());
      if (exit != nullptr && exit->exitCode == 1) return std::vector<std::string>{};
      return base::fail(names.error());
    }
    return guardsForConfigNames(*names);
  };
  const auto files = watchedConfigFiles(dir, seal);
  return files ? sharedConfigGuardCache().guards(*files, query) : query();
}

base::Result<Snapshot> Inspect(const base::Context& ctx, std::string_view dir, std::string_view baseRef,
                               const base::GitSeal& seal) {
  const auto run = [&](const std::vector<std::string>& args, const std::vector<std::string>& guards = {}) {
    return git(ctx, dir, args, guards, seal);
  };
  Snapshot snap;
  snap.Root = TRY(base::wrapped("not a Git worktree", run({"rev-parse", "--show-toplevel"})));
  snap.GitDir = TRY(run({"rev-parse", "--path-format=absolute", "--git-dir"}));
  snap.CommonDir = TRY(run({"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  auto branch = run({"symbolic-ref", "-q", "HEAD"});
  if (!branch || branch->empty()) return base::fail("detached HEAD is not supported; checkout a ticket branch");
  snap.BranchRef = *branch;
  snap.ObjectFormat = TRY(run({"rev-parse", "--show-object-format"}));
  if (auto head = run({"rev-parse", "--verify", "HEAD"})) snap.HeadOID = *head;
  const auto guards = TRY(configGuards(ctx, dir, seal));
  const std::string status = TRY(run({"status", "--porcelain=v1", "--untracked-files=normal"}, guards));
  snap.Dirty = !status.empty();
  if (!baseRef.empty() && !snap.HeadOID.empty()) countAgainstBase(ctx, dir, baseRef, guards, seal, snap);
  return snap;
}

base::Result<Identity> EnsureIdentity(const base::Context& ctx, std::string_view dir, const Snapshot& snapshot) {
  Identity id;
  id.repositoryFingerprint = TRY(ensureFingerprint(ctx, dir));
  id.worktree = TRY(ensureIDFile(base::filepath::join({snapshot.GitDir, "talvendo", "worktree-id"})));
  const std::string configDir = TRY(config::UserConfigDir());
  id.executor = TRY(ensureIDFile(base::filepath::join({configDir, "quarnel-sabrel", "executor-id"})));
  return id;
}

base::Result<std::string> randomID() {
  return base::randomHex(16);
}

// Under the lock the runner takes over its own executor-id: its clean-up of
// interrupted writes would otherwise remove this write's file before its
// rename, and two that start together would each make an id.
base::Result<std::string> ensureIDFile(const std::string& path) {
  const auto lock = TRY(base::lockFile(path + ".lock"));
  auto content = base::readRegularFile(path, kIDFileLimit);
  if (content) {
    const std::string_view trimmed = base::trimSpace(*content);
    if (!trimmed.empty()) return std::string(trimmed);
  } else if (!base::isNotExist(content.error())) {
    return base::fail(content.error());
  }
  const std::string id = TRY(randomID());
  TRY(base::atomicPrivateWrite(path, id + "\n"));
  return id;
}

}  // namespace gitwork
