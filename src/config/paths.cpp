// Where the configuration and the runner's state live.
#include <stdlib.h>

#include "base/strings.h"
#include "base/format.h"
#include "base/path.h"
#include "config/config.h"

namespace config {
namespace {

using base::trimSpace;

// Without a configuration folder there is no default: the working folder
// would silently take the runner's state.
base::Result<std::string> absOrDefault(const std::string& configured, const char* name, std::string_view what) {
  // An explicit setting wins and is made absolute; name serves only the default, and what only the
  // error text.
  if (!configured.empty()) return base::filepath::abs(configured);
  auto dir = ConfigDirPath();
  if (!dir) return base::fail(base::errorf("%s: %w", what, dir.error()));
  return base::filepath::join({*dir, name});
}

}  // namespace

// An empty variable counts as unset. XDG_CONFIG_HOME is used as it stands; otherwise HOME=/home/u
// gives /home/u/.config.
base::Result<std::string> UserConfigDir() {
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg);
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

base::Result<std::string> ConfigDirPath() {
  auto dir = UserConfigDir();
  if (!dir) return base::fail(base::errorf("no configuration folder: %w; set one of them", dir.error()));
  return base::filepath::join({*dir, "quarnel-sabrel"});
}

// Falls back to the working folder when no folder can be found. Code that must not do so, such as
// absOrDefault, calls ConfigDirPath and handles the error.
std::string ConfigDir() { return ConfigDirPath().value_or("."); }

base::Result<std::string> Config::RunnerStateDBPath() const {
  return absOrDefault(runner_state_db, "runner.db", "runner state database (runner_state_db or --state-db)");
}

base::Result<std::string> Config::RunnerWorktreeRootPath() const {
  return absOrDefault(runner_worktree_root, "worktrees", "runner worktree root (runner_worktree_root or --worktree-root)");
}

std::string Config::CoreAPIURL() const {
  return api_base_url.empty() ? std::string(kDefaultCoreAPIURL) : api_base_url;
}

// An explicit workflow URL wins. Otherwise the core URL decides: empty or the default, with or
// without "/api", selects the default workflow URL, and another base serves both APIs.
std::string Config::WorkflowAPIURL() const {
  if (!workflow_api_base_url.empty()) return workflow_api_base_url;
  std::string_view base = trimSpace(api_base_url);
  // One trailing slash is ignored, so the default followed by "/api/" still matches. Trimming
  // affects the comparison only; a custom base is returned as configured.
  if (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty() || base == kDefaultCoreAPIURL || base == std::string(kDefaultCoreAPIURL) + "/api") {
    return std::string(kDefaultWorkflowAPIURL);
  }
  return api_base_url;
}

std::string maskSecret(const std::string& secret) {
  if (secret.empty()) return "";
  // Four bytes or fewer are hidden whole, since the prefix shown below would reveal all of them.
  if (secret.size() <= 4) return "****";
  return secret.substr(0, 4) + "…(redacted)";
}

}  // namespace config
