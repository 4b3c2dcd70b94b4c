#include "gitwork/config_guard_cache.h"

#include <algorithm>
#include <cctype>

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

bool namesInclude(const std::string& text) {
  constexpr std::string_view kWord = "include";
  const auto found = std::search(text.begin(), text.end(), kWord.begin(), kWord.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return found != text.end();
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
  std::string common = gitDir;
  if (auto named = base::readRegularFile(link, kConfigFileLimit)) {
    const std::string target(base::trimSpace(*named));
    if (!target.empty()) common = base::filepath::isAbs(target) ? target : base::filepath::join({gitDir, target});
  }
  return {link, base::filepath::join({gitDir, "config.worktree"}), base::filepath::join({common, "config"})};
}

}  // namespace gitwork
