/*
 * Picks where the API token comes from and yields it on demand. GetAPITokenSource checks the
 * configuration and builds a source over either the fixed key or the file; both constructors wrap
 * it in a remembering source, so a token is registered as a secret before a caller sees it. No
 * token read from a file is kept in the source itself: each call reads and checks the file afresh,
 * and a failure in one call does not affect the next.
 */
#include "auth/token_source.h"

#include "base/strings.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/secrets.h"

namespace auth {
namespace {

using base::trimSpace;

// Construction cannot fail, so a blank token shows up as an error only when Token is called.
class StaticTokenSource final : public TokenSource {
 public:
  explicit StaticTokenSource(std::string token) : token_(std::move(token)) {}
  base::Result<std::string> Token() const override {
    auto t = trimSpace(token_);
    if (t.empty()) return base::fail("API token is empty");
    return std::string(t);
  }

 private:
  std::string token_;
};

class FileTokenSource final : public TokenSource {
 public:
  explicit FileTokenSource(std::string path) : path_(std::move(path)) {}
  base::Result<std::string> Token() const override;

 private:
  std::string path_;
};

base::Result<std::string> FileTokenSource::Token() const {
  // Opened without blocking: a FIFO planted at the path must not hang a service.
  auto content = base::readRegularFile(path_, kMaxTokenFileBytes);
  if (!content) {
    // Null when the error carries no failed step; it then gets the general "read" wording.
    const auto* failure = base::find<base::RegularFileFailure>(content.error());
    if (failure == nullptr) return base::fail(base::errorf("read API token file: %w", content.error()));
    switch (failure->step) {
      case base::RegularFileStep::Stat:
        return base::fail(base::errorf("stat API token file: %w", content.error()));
      case base::RegularFileStep::NotRegular:
        // There is no underlying cause worth wrapping here, nor for the size limit below; the
        // message says it all.
        return base::fail("API token file must resolve to a regular file");
      case base::RegularFileStep::TooLarge:
        return base::fail(base::errorf("API token file exceeds %d bytes", kMaxTokenFileBytes));
      case base::RegularFileStep::Open:
      case base::RegularFileStep::Read:
        // Both steps leave the switch to share the "read" message below.
        break;
    }
    return base::fail(base::errorf("read API token file: %w", content.error()));
  }
  // A view into content, so the result is copied out on return. The trim lets a file end in a
  // newline: "abc\n" gives "abc".
  auto token = trimSpace(*content);
  if (token.empty()) return base::fail("API token file is empty");
  // After the trim a line break can only stand inside the text, so "abc\ndef" is refused rather
  // than sent as a token.
  if (token.find_first_of("\r\n") != std::string_view::npos) {
    return base::fail("API token file must contain exactly one token");
  }
  return std::string(token);
}

// Remembers every token its source yields, so that a server echoing it
// back cannot put it into what we log or print.
class RememberingTokenSource final : public TokenSource {
 public:
  explicit RememberingTokenSource(std::shared_ptr<const TokenSource> source) : source_(std::move(source)) {}
  base::Result<std::string> Token() const override {
    auto token = source_->Token();
    // Registered before it is returned, so the caller cannot log it first; errors pass through
    // unchanged.
    if (token) base::secrets::remember(*token);
    return token;
  }

 private:
  std::shared_ptr<const TokenSource> source_;
};

// Where a key came from, and what takes it away: a variable is unset, a
// file's key removed (no variable clears it).
struct KeyPlace {
  std::string where, remedy;
};
// A variable is named before a file. With neither recorded, the bare key name stands in, as in
// "remove api_key".
KeyPlace placeOf(const config::Config::Origin& origin, std::string_view key) {
  if (!origin.variable.empty()) return {origin.variable, "unset " + origin.variable};
  if (!origin.file.empty()) {
    return {base::sprintf("%s in %s", key, origin.file), base::sprintf("remove %s from %s", key, origin.file)};
  }
  return {std::string(key), "remove " + std::string(key)};
}

base::Error ambiguousSources(const config::Config& cfg) {
  const KeyPlace key = placeOf(cfg.apiKeyOrigin, "api_key");
  const KeyPlace file = placeOf(cfg.apiKeyFileOrigin, "api_key_file");
  // The remedies are joined by "or" because taking away either source resolves the conflict.
  return base::errorf("API token sources are ambiguous: %s and %s both give one; %s or %s", key.where, file.where,
                      key.remedy, file.remedy);
}

}  // namespace

std::shared_ptr<const TokenSource> NewStaticTokenSource(std::string token) {
  return std::make_shared<RememberingTokenSource>(std::make_shared<StaticTokenSource>(std::move(token)));
}

// Checks the path alone and does not open the file, so a missing or unreadable one is reported by
// Token.
base::Result<std::shared_ptr<const TokenSource>> NewFileTokenSource(const std::string& path) {
  auto p = trimSpace(path);
  if (p.empty()) return base::fail("API token file path is empty");
  // A relative path would depend on the working directory at the time of each read.
  if (!base::filepath::isAbs(p)) return base::fail("API token file path must be absolute");
  return std::make_shared<RememberingTokenSource>(std::make_shared<FileTokenSource>(base::filepath::clean(p)));
}

base::Result<std::shared_ptr<const TokenSource>> GetAPITokenSource(const config::Config* cfg) {
  if (cfg == nullptr) return base::fail("API configuration is required");
  // Trimmed before the tests, so a value of blanks counts as not set and cannot cause an
  // ambiguity.
  const auto key = trimSpace(cfg->api_key);
  const auto file = trimSpace(cfg->api_key_file);
  if (!key.empty() && !file.empty()) {
    return base::fail(ambiguousSources(*cfg));
  }
  if (!file.empty()) return NewFileTokenSource(std::string(file));
  // Passed untrimmed; StaticTokenSource trims it on each call.
  if (!key.empty()) return NewStaticTokenSource(cfg->api_key);
  return base::fail("API token required. Create one in the Quarnel app (Settings → API tokens) and set QUARNEL_API_KEY, "
      "QUARNEL_API_KEY_FILE, or api_key in config");
}

base::Result<std::string> GetAPIToken(const config::Config* cfg) {
  auto source = TRY(GetAPITokenSource(cfg));
  // For a key file, this is the point where the file is read.
  return source->Token();
}

}  // namespace auth
