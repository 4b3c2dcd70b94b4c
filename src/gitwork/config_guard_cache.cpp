#include "gitwork/config_guard_cache.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/strings.h"

namespace gitwork {
namespace {

// A configuration file larger than this is asked about every time.
constexpr size_t kConfigFileLimit = 1 << 20;
// Sessions come and go; a runner that serves for weeks keeps no more.
constexpr size_t kMaxEntries = 64;

// The file's bytes, nullopt when it is missing; an error when it cannot be
// read (a directory, a FIFO, too large) and so cannot be watched.
base::Result<std::optional<std::string>> contentOf(const std::string& path) {
  auto content = base::readRegularFile(path, kConfigFileLimit);
  if (content) return std::optional<std::string>(std::move(*content));
  if (base::isNotExist(content.error())) return std::optional<std::string>();
  return base::fail(content.error());
}

// The system file of Debian's git (built with prefix /usr).
constexpr std::string_view kSystemConfigFile = "/etc/gitconfig";
// A ".git" link file or a HEAD longer than this is not one Git wrote.
constexpr size_t kSmallFileLimit = 64 << 10;
constexpr size_t kHeadReadLimit = 255;

std::optional<std::string> environmentValue(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool searchableDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isGitSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool hexPrefix(std::string_view text, size_t digits) {
  if (text.size() < digits) return false;
  for (char c : text.substr(0, digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The common directory of gitDir as Git finds it: gitDir itself, or what
// its commondir file names with only the line end dropped, resolved on disk
// (links, then ".."), not as text. nullopt when that cannot be resolved.
std::optional<std::string> commonDirOf(const std::string& gitDir) {
  auto named = base::readRegularFile(base::filepath::join({gitDir, "commondir"}), kConfigFileLimit);
  if (!named) return gitDir;
  std::string_view target = *named;
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.remove_suffix(1);
  if (target.empty()) return gitDir;
  const std::string path = base::filepath::isAbs(target) ? std::string(target) : gitDir + "/" + std::string(target);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The physical form of candidate when Git would settle on it as a Git
// directory: a HEAD that names a ref or an object, and the objects and refs
// of its common directory. Stricter where unsure (a linked HEAD, an
// unresolvable common directory) so that the files watched are those Git
// reads.
std::optional<std::string> acceptedGitDir(const std::string& candidate) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(candidate.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  const std::string gitDir(resolved.get());
  struct stat st {};
  const std::string head = base::filepath::join({gitDir, "HEAD"});
  if (::lstat(head.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::readRegularFile(head, kSmallFileLimit);
  // Git reads no more than this of HEAD: past it, it may settle elsewhere.
  if (!text || text->size() > kHeadReadLimit) return std::nullopt;
  std::string_view rest = *text;
  if (rest.starts_with("ref:")) {
    rest.remove_prefix(4);
    while (!rest.empty() && isGitSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.starts_with("refs/")) return std::nullopt;
  } else if (!hexPrefix(rest, 40)) {
    return std::nullopt;
  }
  const auto common = commonDirOf(gitDir);
  if (!common || !searchableDir(base::filepath::join({*common, "objects"})) ||
      !searchableDir(base::filepath::join({*common, "refs"}))) {
    return std::nullopt;
  }
  return gitDir;
}

bool namesInclude(const std::string& text) {
  constexpr std::string_view kWord = "include";
  return base::toLowerASCII(text).find(kWord) != std::string::npos;
}

}  // namespace

base::Result<std::vector<std::string>> ConfigGuardCache::guards(const std::vector<std::string>& files,
                                                                const Query& query) {
  std::vector<std::optional<std::string>> contents;
  bool watchable = true;
  for (const auto& file : files) {
    auto content = contentOf(file);
    if (!content || (*content && namesInclude(**content))) {
      watchable = false;
      break;
    }
    contents.push_back(std::move(*content));
  }
  if (watchable) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(files);
    if (it != entries_.end() && it->second.contents == contents) return it->second.guards;
  }
  // Read before the query: a change while it runs makes the next call ask again.
  auto answered = TRY(query());
  if (watchable) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(files)) entries_.clear();
    entries_[files] = Entry{std::move(contents), answered};
  }
  return answered;
}

std::vector<std::string> repositoryConfigFiles(const std::string& gitDir) {
  const std::string link = base::filepath::join({gitDir, "commondir"});
  const auto common = commonDirOf(gitDir);
  return {link, base::filepath::join({gitDir, "config.worktree"}),
          common ? base::filepath::join({*common, "config"}) : link + "/config"};
}

ConfigGuardCache& sharedConfigGuardCache() {
  static ConfigGuardCache cache;
  return cache;
}

std::optional<std::vector<std::string>> userConfigFiles() {
  const auto home = environmentValue("HOME");
  if (!home || !base::filepath::isAbs(*home)) return std::nullopt;
  const auto system = environmentValue("GIT_CONFIG_SYSTEM");
  const auto global = environmentValue("GIT_CONFIG_GLOBAL");
  const auto xdg = environmentValue("XDG_CONFIG_HOME");
  const auto noSystem = environmentValue("GIT_CONFIG_NOSYSTEM");
  // Git reads a relative one from the directory it runs in, not from ours.
  for (const auto& named : {system, global, xdg}) {
    if (named && !named->empty() && !base::filepath::isAbs(*named)) return std::nullopt;
  }
  // Exactly the files Git reads, so that two environments in which Git reads
  // different files never share an answer. A variable set but empty names
  // no file; GIT_CONFIG_NOSYSTEM is read as Git reads a boolean.
  std::vector<std::string> files;
  const auto lowered = noSystem ? base::toLowerASCII(*noSystem) : std::string();
  const bool systemSkipped = noSystem && lowered != "" && lowered != "0" && lowered != "false" && lowered != "no" &&
                             lowered != "off";
  if (!systemSkipped) {
    if (!system) files.push_back(std::string(kSystemConfigFile));
    if (system && !system->empty()) files.push_back(*system);
  }
  if (global) {
    if (!global->empty()) files.push_back(*global);
  } else {
    files.push_back(xdg && !xdg->empty() ? base::filepath::join({*xdg, "git", "config"})
                                         : base::filepath::join({*home, ".config", "git", "config"}));
    files.push_back(base::filepath::join({*home, ".gitconfig"}));
  }
  // Git reads /dev/null as empty; it cannot change and cannot be watched.
  std::erase(files, "/dev/null");
  return files;
}

std::optional<std::string> gitDirOf(const std::string& dir, const std::string& explicitGitDir) {
  if (!explicitGitDir.empty()) {
    if (!base::filepath::isAbs(explicitGitDir)) return std::nullopt;
    return acceptedGitDir(explicitGitDir);
  }
  const std::string dotGit = base::filepath::join({dir, ".git"});
  struct stat st {};
  if (::lstat(dotGit.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return acceptedGitDir(dotGit);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::readRegularFile(dotGit, kSmallFileLimit);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string_view named = std::string_view(*text).substr(8);
  // Git drops the line end alone: a trailing blank is part of the path.
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
  // Relative links are read from where Git stands, not lexically; only the
  // absolute form that worktrees are given is taken.
  if (!base::filepath::isAbs(named) || named.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return acceptedGitDir(std::string(named));
}

}  // namespace gitwork
