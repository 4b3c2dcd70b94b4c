// The one launcher of Git: every Git command line starts with the fixed
// guards, then what its profile adds, and runs in the environment its seal
// names. A call site picks a named profile instead of writing "-c" pairs of
// its own, so it cannot forget a guard and a reader sees what differs. The
// launcher builds the argument vector and environment; runProcess runs them
// with the caller's bounds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace base {

// What the repository's configuration could start besides Git itself.
enum class GitWorktreeGuards {
  Kept,  // the command touches no work tree (a bare repository, a fetch)
  Off,   // fsmonitor, pager and submodule recursion switched off
};

enum class GitCredentials {
  Kept,
  Off,  // every configured credential helper dropped
};

// Which transports Git may start.
enum class GitTransport {
  Unrestricted,  // Git's defaults: the command reaches a remote
  None,          // protocol.allow=never: nothing is fetched, not even a promisor's objects
  LocalFiles,    // protocol.file.allow=always: a fetch from a local repository
};

enum class GitSubmodules {
  Default,
  // Never looked into: diff.ignoreSubmodules=all, and --ignore-submodules=all
  // after a command that compares the work tree (a .gitmodules "ignore" line
  // overrides the configuration, not the option).
  Ignored,
};

// What one use of Git adds to the fixed guards.
struct GitProfile {
  std::string_view name;
  GitWorktreeGuards worktree = GitWorktreeGuards::Kept;
  GitCredentials credentials = GitCredentials::Kept;
  GitTransport transport = GitTransport::Unrestricted;
  GitSubmodules submodules = GitSubmodules::Default;
};

// Commands on refs and objects alone (rev-parse, init, bundle, fsck, a
// checkout of a commit the runner fetched): the fixed guards only.
inline constexpr GitProfile kGitObjects{.name = "objects"};
// A work tree whose configuration someone else can write (a ticket branch,
// a runner worktree): nothing it names runs and nothing is fetched.
inline constexpr GitProfile kGitWorktree{.name = "worktree",
                                         .worktree = GitWorktreeGuards::Off,
                                         .transport = GitTransport::None,
                                         .submodules = GitSubmodules::Ignored};
// An agent's workspace: as kGitWorktree, and no credential helper either.
inline constexpr GitProfile kGitAgentWorktree{.name = "agent worktree",
                                              .worktree = GitWorktreeGuards::Off,
                                              .credentials = GitCredentials::Off,
                                              .transport = GitTransport::None,
                                              .submodules = GitSubmodules::Ignored};
// The runner's private clone of a hosted repository, between its fetches.
inline constexpr GitProfile kGitPrivateClone{
    .name = "private clone", .worktree = GitWorktreeGuards::Off, .credentials = GitCredentials::Off};
// A command that reaches a remote; a credential comes only from our askpass.
inline constexpr GitProfile kGitRemote{.name = "remote", .credentials = GitCredentials::Off};
// A fetch from a repository on this machine (a private repository, a
// quarantine, a bundle).
inline constexpr GitProfile kGitLocalFetch{
    .name = "local fetch", .credentials = GitCredentials::Off, .transport = GitTransport::LocalFiles};

// The global arguments every Git command carries first: hooks off (a hook is
// a program the repository's configuration names, and most commands can run
// one: update-ref, checkout, commit, fetch, rebase...).
const std::vector<std::string>& gitFixedGuards();

// The fixed guards and what profile adds, in that order: give them before
// the command name.
std::vector<std::string> gitGuards(const GitProfile& profile);

// args with "--ignore-submodules=all" after the command name when the
// command compares the work tree and takes the option (status, diff,
// diff-index, diff-files). Leading global options are passed over.
std::vector<std::string> withSubmodulesIgnored(const std::vector<std::string>& args);

enum class GitOptionalLocks { Kept, Off };          // GIT_OPTIONAL_LOCKS=0
enum class GitUserConfig { Off, Kept };             // Off: GIT_CONFIG_NOSYSTEM=1, GIT_CONFIG_GLOBAL=/dev/null
// Kept: the system's attributes, and its configuration as userConfig says;
// Off: GIT_CONFIG_SYSTEM=/dev/null, GIT_ATTR_NOSYSTEM=1.
enum class GitSystemFiles { Kept, Off };
enum class GitLocale { Kept, C };                   // LC_ALL=C

// An environment made for Git alone: no prompt, the named variables of this
// process and the entries set; no user or system configuration unless
// userConfig keeps what the kept variables name.
struct GitSeal {
  std::vector<std::string> kept;  // names of this process's variables passed on
  GitOptionalLocks optionalLocks = GitOptionalLocks::Kept;
  GitUserConfig userConfig = GitUserConfig::Off;
  GitSystemFiles systemFiles = GitSystemFiles::Kept;
  GitLocale locale = GitLocale::Kept;
  std::vector<std::string> set;  // "K=V", after the seal
};

// The sealed environment: the entries of environ whose names seal.kept lists
// (in environ's order, less those the seal or seal.set replace), then
// GIT_TERMINAL_PROMPT=0, GIT_OPTIONAL_LOCKS=0 (Off), GIT_CONFIG_NOSYSTEM=1
// and GIT_CONFIG_GLOBAL=/dev/null (userConfig Off), GIT_CONFIG_SYSTEM=/dev/null
// and GIT_ATTR_NOSYSTEM=1 (systemFiles Off), LC_ALL=C (C), then seal.set.
std::vector<std::string> sealedGitEnvironment(const GitSeal& seal, const std::vector<std::string>& environ);
// The same over this process's environment.
std::vector<std::string> sealedGitEnvironment(const GitSeal& seal);

// The variables of this process that every Git command may see: the
// program search path, the locale and the temporary directory.
const std::vector<std::string>& gitKeptVariables();

// The seal of a command on this machine's repositories: the kept variables,
// no system configuration or attributes, the C locale (callers read Git's
// output and errors).
GitSeal localGitSeal();

// The seal of a command run for the developer in their own checkout: what
// localGitSeal keeps plus the variables that locate the user's and the
// system's configuration (HOME, XDG_CONFIG_HOME, GIT_CONFIG_GLOBAL,
// GIT_CONFIG_SYSTEM, GIT_CONFIG_NOSYSTEM), which applies as in their own
// shell (excludes, safe.directory, identity); the C locale. No inherited
// variable that steers Git to another repository or adds settings passes.
GitSeal userGitSeal();

// One Git command line.
struct GitCommand {
  GitProfile profile;
  std::vector<std::string> args;  // the command name and its arguments
  std::string program = "git";    // looked up as runProcess looks up every program
  std::string dir;                // "-C <dir>" when set
  std::string gitDir;             // "--git-dir=<gitDir>" when set
  std::string workTree;           // "--work-tree=<workTree>" when set
  // Global options after the guards: the filter guards a repository's
  // configuration calls for, an identity, trust settings.
  std::vector<std::string> settings;
  // Git never sees this process's environment unsealed: an inherited GIT_DIR,
  // GIT_CONFIG_PARAMETERS or a user's configuration would steer it.
  GitSeal seal = localGitSeal();
};

// program [-C dir] [--git-dir=..] [--work-tree=..] guards settings args.
std::vector<std::string> gitArguments(const GitCommand& command);

// The argument vector and sealed environment of command for runProcess;
// the caller adds its bounds, streams and deadline.
ProcessOptions gitProcess(const GitCommand& command);

}  // namespace base
