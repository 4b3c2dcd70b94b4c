/*
 * Turns a GitCommand into the argument list and environment of a Git process. gitArguments places
 * the repository options, guards and settings before the command, because Git reads its global
 * options only there. sealedGitEnvironment starts from an empty list, lets through the variables
 * that the seal names and then adds the seal's own entries. localGitSeal and userGitSeal are
 * ready-made seals, the second of which keeps the user's configuration. gitProcess joins both
 * halves and only fills in the options; it starts nothing.
 */
#include "base/git_command.h"

#include <algorithm>
#include <array>

extern char** environ;

namespace base {
namespace {

// The commands that withSubmodulesIgnored gives an explicit option. diff.ignoreSubmodules, set in
// gitGuards, is a default that Git's low-level diff commands do not read, so the setting alone
// would not cover them.
constexpr std::array<std::string_view, 4> kSubmoduleComparingCommands = {"status", "diff", "diff-index", "diff-files"};

void addSetting(std::vector<std::string>& args, std::string setting) {
  args.push_back("-c");
  args.push_back(std::move(setting));
}

// An entry without '=' is its own name: find returns npos and substr then takes the whole text.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool setsName(const std::vector<std::string>& entries, std::string_view name) {
  return std::ranges::any_of(entries, [&](const std::string& e) { return nameOf(e) == name; });
}

// The variables that the seal itself defines. sealedGitEnvironment also uses their names to drop
// inherited values, so an entry added here displaces the caller's variable even when the seal
// keeps that name.
std::vector<std::string> sealEntries(const GitSeal& seal) {
  std::vector<std::string> entries = {"GIT_TERMINAL_PROMPT=0"};
  if (seal.optionalLocks == GitOptionalLocks::Off) entries.emplace_back("GIT_OPTIONAL_LOCKS=0");
  if (seal.userConfig == GitUserConfig::Off) {
    entries.insert(entries.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
  }
  if (seal.systemFiles == GitSystemFiles::Off) {
    entries.insert(entries.end(), {"GIT_CONFIG_SYSTEM=/dev/null", "GIT_ATTR_NOSYSTEM=1"});
  }
  if (seal.locale == GitLocale::C) entries.emplace_back("LC_ALL=C");
  entries.insert(entries.end(), seal.set.begin(), seal.set.end());
  return entries;
}

}  // namespace

// /dev/null holds no hook files, so Git finds no hook to run. gitGuards copies this list and puts
// it first for every profile.
const std::vector<std::string>& gitFixedGuards() {
  static const std::vector<std::string> kGuards = {"-c", "core.hooksPath=/dev/null"};
  return kGuards;
}

std::vector<std::string> gitGuards(const GitProfile& profile) {
  std::vector<std::string> args = gitFixedGuards();
  if (profile.credentials == GitCredentials::Off) addSetting(args, "credential.helper=");
  if (profile.worktree == GitWorktreeGuards::Off) {
    // A global option, valid only before the command name, like the -c settings around it.
    args.push_back("--no-pager");
    addSetting(args, "core.pager=cat");
    // core.fsmonitor can name a program that Git runs to learn of changed files; false turns that
    // off.
    addSetting(args, "core.fsmonitor=false");
    // A checkout or reset that recursed would run the submodules' commands.
    addSetting(args, "submodule.recurse=false");
  }
  // None denies by the general protocol policy, while LocalFiles sets the policy of the file
  // transport alone.
  switch (profile.transport) {
    case GitTransport::Unrestricted: break;
    case GitTransport::None: addSetting(args, "protocol.allow=never"); break;
    case GitTransport::LocalFiles: addSetting(args, "protocol.file.allow=always"); break;
  }
  // Looking into a submodule runs Git there under that repository's own
  // configuration, which whoever writes the work tree can plant (sub/.git).
  if (profile.submodules == GitSubmodules::Ignored) addSetting(args, "diff.ignoreSubmodules=all");
  return args;
}

// Finds the command name and puts the option right after it. For {"-C", "/r", "diff", "HEAD"} i
// moves from 0 to 2, and the option lands between "diff" and "HEAD". Other commands come back
// unchanged.
std::vector<std::string> withSubmodulesIgnored(const std::vector<std::string>& args) {
  size_t i = 0;
  // Global options before the command name; "-c" and "-C" take a value.
  while (i < args.size() && args[i].starts_with("-")) i += (args[i] == "-c" || args[i] == "-C") ? 2 : 1;
  std::vector<std::string> out = args;
  // i can be at or past the end, when there is no command or a last "-c" has no value, so the
  // bound is tested first.
  if (i < args.size() && std::ranges::find(kSubmoduleComparingCommands, args[i]) != kSubmoduleComparingCommands.end()) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, "--ignore-submodules=all");
  }
  return out;
}

// Inherited entries pass only if the seal keeps their name and does not set it itself. With LC_ALL
// kept and the C locale chosen, an inherited LC_ALL is dropped and "LC_ALL=C" is added at the end.
// An entry without '=' is dropped.
std::vector<std::string> sealedGitEnvironment(const GitSeal& seal, const std::vector<std::string>& environ) {
  const std::vector<std::string> sealed = sealEntries(seal);
  std::vector<std::string> env;
  for (const std::string& entry : environ) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (std::ranges::find(seal.kept, name) == seal.kept.end() || setsName(sealed, name)) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), sealed.begin(), sealed.end());
  return env;
}

std::vector<std::string> sealedGitEnvironment(const GitSeal& seal) {
  std::vector<std::string> own;
  // The process environment ends with a null pointer, and environ itself may be null. Each entry
  // is copied before filtering.
  for (char** entry = environ; entry && *entry; ++entry) own.emplace_back(*entry);
  return sealedGitEnvironment(seal, own);
}

const std::vector<std::string>& gitKeptVariables() {
  static const std::vector<std::string> kKept = {"PATH",   "PATHEXT",  "SystemRoot", "WINDIR", "LANG",
                                                 "LC_ALL", "LC_CTYPE", "TMP",        "TEMP",   "TMPDIR"};
  return kKept;
}

GitSeal localGitSeal() {
  return {.kept = gitKeptVariables(), .systemFiles = GitSystemFiles::Off, .locale = GitLocale::C};
}

GitSeal userGitSeal() {
  // Keeping the user's configuration also means that sealEntries adds no GIT_CONFIG_GLOBAL or
  // GIT_CONFIG_NOSYSTEM for it, which would displace the inherited values kept below.
  GitSeal seal{.kept = gitKeptVariables(), .userConfig = GitUserConfig::Kept, .locale = GitLocale::C};
  seal.kept.insert(seal.kept.end(),
                   {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM"});
  return seal;
}

std::vector<std::string> gitArguments(const GitCommand& command) {
  std::vector<std::string> argv = {command.program};
  if (!command.dir.empty()) argv.insert(argv.end(), {"-C", command.dir});
  if (!command.gitDir.empty()) argv.push_back("--git-dir=" + command.gitDir);
  if (!command.workTree.empty()) argv.push_back("--work-tree=" + command.workTree);
  const auto guards = gitGuards(command.profile);
  argv.insert(argv.end(), guards.begin(), guards.end());
  // Settings follow the guards, and Git takes the last -c for a setting with a single value, so a
  // command can give a guarded setting another value. They are added as they stand, so each must
  // bring its own "-c".
  argv.insert(argv.end(), command.settings.begin(), command.settings.end());
  const bool ignored = command.profile.submodules == GitSubmodules::Ignored;
  const auto args = ignored ? withSubmodulesIgnored(command.args) : command.args;
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessOptions gitProcess(const GitCommand& command) {
  ProcessOptions p;
  p.argv = gitArguments(command);
  p.env = sealedGitEnvironment(command.seal);
  return p;
}

}  // namespace base
