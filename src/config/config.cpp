// Loading, rendering and saving the configuration record.
#include "config/config.h"

#include <stdlib.h>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/url.h"
#include "config/config_env.h"

namespace config {
namespace {

base::Result<Config> decodeFile(const std::string& path) {
  auto bytes = base::readRegularFile(path, kMaxConfigFileBytes);
  if (!bytes) {
    if (base::isNotExist(bytes.error())) return Config{};
    return base::fail(bytes.error());
  }
  // A file that does not decode names itself: QUARNEL_CONFIG may point
  // elsewhere than the per-user file the user has in mind.
  auto decoded = base::json::decodeLenient<Config>(*bytes);
  if (!decoded) return base::fail(base::errorf("decode %s: %w", path, decoded.error()));
  return decoded;
}

Config redacted(Config c) {
  c.api_key = maskSecret(c.api_key);
  c.solvy_api_key = maskSecret(c.solvy_api_key);
  if (!c.api_key_file.empty()) c.api_key_file = "[redacted-token-path]";
  if (!c.runner_allowed_roots.empty()) c.runner_allowed_roots = {"[redacted-local-roots]"};
  for (std::string* path : {&c.runner_state_db, &c.runner_worktree_root, &c.runner_environment_manifest,
                            &c.runner_dependency_bundle_root}) {
    if (!path->empty()) *path = "[redacted-local-path]";
  }
  if (!c.runner_runtime_command.empty()) c.runner_runtime_command = "[redacted-local-command]";
  for (std::string* url : {&c.api_base_url, &c.workflow_api_base_url, &c.local_target, &c.solvy_base_url}) {
    *url = base::url::redact(*url);
  }
  return c;
}

}  // namespace

std::string configFilePath() {
  const char* explicitPath = ::getenv("QUARNEL_CONFIG");
  if (explicitPath != nullptr && *explicitPath != '\0') return explicitPath;
  auto dir = UserConfigDir();
  if (!dir) return base::filepath::join({"quarnel-sabrel", "config.json"});
  return base::filepath::join({*dir, "quarnel-sabrel", "config.json"});
}

base::Result<Config> LoadFile() { return decodeFile(configFilePath()); }

base::Result<Config> Load() {
  Config cfg = TRY(LoadFile());
  const std::string path = configFilePath();
  if (!cfg.api_key.empty()) cfg.apiKeyOrigin.file = path;
  if (!cfg.api_key_file.empty()) cfg.apiKeyFileOrigin.file = path;
  TRY(applyOverrides(cfg, processEnv()));
  return cfg;
}

std::string String(const Config* cfg) {
  if (cfg == nullptr) return "<nil>";
  // Only strings, integers and booleans: encoding cannot fail.
  return base::json::encode(redacted(*cfg)).value_or("");
}

std::string Config::String() const { return config::String(this); }

base::Result<> Config::Save() const {
  // The file every command then reads: $QUARNEL_CONFIG when it is set.
  const char* explicitPath = ::getenv("QUARNEL_CONFIG");
  const std::string path = explicitPath != nullptr && *explicitPath != '\0'
                               ? std::string(explicitPath)
                               : base::filepath::join({TRY(UserConfigDir()), "quarnel-sabrel", "config.json"});
  const std::string bytes = TRY(base::json::encode(*this, {.indent = "  "}));
  TRY(base::makePrivateDir(base::filepath::dir(path)));
  // A config.json that is a link (kept with dotfiles, say) stays one: the
  // file it leads to is what gets replaced.
  const std::string file = TRY(base::followLinks(path));
  // Replaced atomically and private from the first byte: a failed write
  // keeps the old file, and the token is never readable by others.
  return base::atomicPrivateWrite(file, bytes);
}

}  // namespace config
