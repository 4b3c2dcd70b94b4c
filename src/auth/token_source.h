// Where the platform's API token comes from: a fixed key, or a key file read
// again on every call so a rotated token takes effect without a restart.
// Long-running services hold a TokenSource; short commands call GetAPIToken.
// Every token a source yields is remembered as a secret (base/secrets.h).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "config/config.h"

namespace auth {

// Immutable; Token may be called from any number of threads.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  [[nodiscard]] virtual base::Result<std::string> Token() const = 0;
};

// The largest token file accepted, in bytes.
inline constexpr size_t kMaxTokenFileBytes = 16384;

// Chooses the source from api_key / api_key_file (exactly one may be set,
// wherever each came from). Both set fails with "API token sources are
// ambiguous: <where the key came from> and <where the file came from> both
// give one; <what to remove>": "unset QUARNEL_API_KEY" for a variable,
// "remove api_key from <config file>" for the file's key.
[[nodiscard]] base::Result<std::shared_ptr<const TokenSource>> GetAPITokenSource(const config::Config* cfg);

// GetAPITokenSource, then one Token().
[[nodiscard]] base::Result<std::string> GetAPIToken(const config::Config* cfg);

// A source over an absolute token file path.
[[nodiscard]] base::Result<std::shared_ptr<const TokenSource>> NewFileTokenSource(const std::string& path);

// A source over a fixed token (trimmed on each call).
std::shared_ptr<const TokenSource> NewStaticTokenSource(std::string token);

}  // namespace auth
