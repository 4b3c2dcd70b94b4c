// The QUARNEL_ environment overrides, applied after the file in a fixed order.
#include "config/config_env.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace config {
namespace {

using base::trimSpace;

// Accepts "sha256:" (7 characters) followed by exactly 64 hex digits, 71 in all. Upper-case digits
// are refused, not folded, so a digest has a single spelling and plain string comparison is enough
// to find duplicates.
bool isSha256Digest(std::string_view s) {
  if (s.size() != 71 || !s.starts_with("sha256:")) return false;
  return std::all_of(s.begin() + 7, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads one variable; unset and empty both mean "no override".
class Env {
 public:
  // Keeps a reference, not a copy: the lookup must outlive this object, as the parameter of
  // applyOverrides does.
  explicit Env(const EnvLookup& lookup) : lookup_(lookup) {}
  std::optional<std::string> get(const char* name) const {
    auto v = lookup_(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  }

 private:
  const EnvLookup& lookup_;
};

// The value is taken verbatim, without trimming, so a variable holding only blanks still replaces
// the field. It cannot fail; the Result lets it be called like its siblings.
base::Result<> setText(const Env& env, const char* name, std::string& field) {
  if (auto v = env.get(name)) field = *v;
  return {};
}

base::Result<> setInt(const Env& env, const char* name, int64_t& field) {
  // A parse error returns before the assignment, so the field keeps its earlier value, and the
  // error carries the variable's name. No range is checked here.
  if (auto v = env.get(name)) field = TRY(base::wrapped(name, base::parseInt(*v)));
  return {};
}

base::Result<> setBool(const Env& env, const char* name, bool& field) {
  if (auto v = env.get(name)) field = TRY(base::wrapped(name, base::parseBool(*v)));
  return {};
}

base::Result<> setDigest(const Env& env, const char* name, std::string& field) {
  if (auto v = env.get(name)) {
    auto t = trimSpace(*v);
    // Blanks alone count as no override here, unlike in setText, and leave the configured digest
    // in place.
    if (t.empty()) return {};
    if (!isSha256Digest(t)) return base::fail(base::errorf("%s must be a lowercase sha256 digest", name));
    field = std::string(t);
  }
  return {};
}

base::Result<> setCleanAbsPath(const Env& env, const char* name, std::string& field) {
  if (auto v = env.get(name)) {
    auto t = trimSpace(*v);
    if (t.empty()) return {};
    // A path that cleaning would change is refused, not silently rewritten, so the stored text is
    // exactly what was given apart from outer blanks.
    if (!base::filepath::isAbs(t) || base::filepath::clean(t) != t) {
      return base::fail(base::errorf("%s must be a clean absolute path", name));
    }
    field = std::string(t);
  }
  return {};
}

base::Result<> setProcessSandboxBackend(const Env& env, std::string& field) {
  if (auto v = env.get("QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND")) {
    // Case and outer blanks are forgiven: " Landlock " is stored as "landlock", so readers of the
    // field can compare with the lower-case names.
    std::string t = base::toLowerUnicode(trimSpace(*v));
    if (t.empty()) return {};
    if (t != "landlock" && t != "bubblewrap") {
      return base::fail(base::errorf("QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND: unsupported backend %q", t));
    }
    field = t;
  }
  return {};
}

// Adds to the list already in the field, where the other setters replace. Duplicates are looked
// for within the variable only, not against entries the field already holds.
base::Result<> appendDigests(const Env& env, std::vector<std::string>& field) {
  auto v = env.get("QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS");
  if (!v) return {};
  auto t = trimSpace(*v);
  if (t.empty()) return {};
  // Elements gather here first, so a bad or repeated digest late in the list leaves the field
  // untouched.
  std::vector<std::string> seen;
  size_t start = 0;
  for (;;) {
    const size_t comma = t.find(',', start);
    // Blanks around commas are dropped, but an empty element is an error: "A,,B" and a trailing
    // comma in "A," both yield an empty string, which fails the digest check.
    const auto element = trimSpace(t.substr(start, comma == std::string_view::npos ? t.npos : comma - start));
    if (!isSha256Digest(element)) {
      return base::fail("QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS must contain lowercase sha256 digests");
    }
    if (std::find(seen.begin(), seen.end(), element) != seen.end()) {
      return base::fail("QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS contains a duplicate digest");
    }
    seen.emplace_back(element);
    // The element without a comma after it is the last one. Testing this after the element is
    // stored is what gets it into the list.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  field.insert(field.end(), seen.begin(), seen.end());
  return {};
}

}  // namespace

EnvLookup processEnv() {
  // Nothing is captured: the environment is read at each call, not when processEnv runs. The value
  // is copied into a string because a later change to the environment may invalidate getenv's
  // pointer.
  return [](const char* name) -> std::optional<std::string> {
    const char* v = ::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Works in place on a record already filled from the file. On failure the overrides applied so far
// stay in c, so a caller must not go on with it as if it were unchanged.
base::Result<> applyOverrides(Config& c, const EnvLookup& lookup) {
  const Env env(lookup);
  TRY(setText(env, "QUARNEL_API_BASE_URL", c.api_base_url));
  TRY(setText(env, "QUARNEL_API_KEY", c.api_key));
  // The origin is recorded under the same non-empty test that setText uses, so it changes only
  // when the key itself came from the variable.
  if (env.get("QUARNEL_API_KEY")) c.apiKeyOrigin = {.variable = "QUARNEL_API_KEY"};
  TRY(setText(env, "QUARNEL_API_KEY_FILE", c.api_key_file));
  if (env.get("QUARNEL_API_KEY_FILE")) c.apiKeyFileOrigin = {.variable = "QUARNEL_API_KEY_FILE"};
  TRY(setText(env, "QUARNEL_REDIRECT_UUID", c.redirect_uuid));
  TRY(setText(env, "QUARNEL_LOCAL_TARGET", c.local_target));
  TRY(setText(env, "QUARNEL_WORKFLOW_API_BASE_URL", c.workflow_api_base_url));
  TRY(setText(env, "QUARNEL_SOLVY_BASE_URL", c.solvy_base_url));
  TRY(setText(env, "QUARNEL_SOLVY_API_KEY", c.solvy_api_key));
  TRY(setText(env, "QUARNEL_SOLVY_API_KEY_FILE", c.solvy_api_key_file));
  TRY(setText(env, "QUARNEL_SOLVY_PRODUCER", c.solvy_producer));
  TRY(setText(env, "QUARNEL_SOLVY_PROJECT", c.solvy_project));
  TRY(setText(env, "QUARNEL_SOLVY_ENVIRONMENT", c.solvy_environment));
  // Replaces the whole list from the file; roots are not merged.
  if (auto roots = env.get("QUARNEL_RUNNER_ALLOWED_ROOTS")) c.runner_allowed_roots = base::filepath::splitList(*roots);
  TRY(setText(env, "QUARNEL_RUNNER_STATE_DB", c.runner_state_db));
  TRY(setText(env, "QUARNEL_RUNNER_WORKTREE_ROOT", c.runner_worktree_root));
  TRY(setInt(env, "QUARNEL_RUNNER_MAX_CONCURRENCY", c.runner_max_concurrency));
  TRY(setInt(env, "QUARNEL_RUNNER_CLAIM_INTERVAL_SECONDS", c.runner_claim_interval_seconds));
  TRY(setInt(env, "QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS", c.runner_claim_interval_max_seconds));
  TRY(setText(env, "QUARNEL_RUNNER_RUNTIME_COMMAND", c.runner_runtime_command));
  TRY(setInt(env, "QUARNEL_RUNNER_RUNTIME_TIMEOUT_SECONDS", c.runner_runtime_timeout_seconds));
  TRY(setBool(env, "QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", c.runner_runtime_sandbox_required));
  TRY(setProcessSandboxBackend(env, c.runner_runtime_sandbox_backend));
  TRY(setBool(env, "QUARNEL_RUNNER_SANDBOX_WITHOUT_NAMESPACES", c.runner_sandbox_without_namespaces));
  TRY(setBool(env, "QUARNEL_RUNNER_CODING_ARTIFACTS_ENABLED", c.runner_coding_artifacts_enabled));
  TRY(setBool(env, "QUARNEL_RUNNER_INTEGRATION_TESTS_ENABLED", c.runner_integration_tests_enabled));
  TRY(setBool(env, "QUARNEL_RUNNER_REPOSITORY_ACQUISITION_ENABLED", c.runner_repository_acquisition_enabled));
  TRY(setDigest(env, "QUARNEL_RUNNER_ENVIRONMENT_DIGEST", c.runner_environment_digest));
  TRY(setDigest(env, "QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGEST", c.runner_dependency_lock_digest));
  TRY(appendDigests(env, c.runner_dependency_lock_digests));
  TRY(setCleanAbsPath(env, "QUARNEL_RUNNER_ENVIRONMENT_MANIFEST", c.runner_environment_manifest));
  TRY(setCleanAbsPath(env, "QUARNEL_RUNNER_DEPENDENCY_BUNDLE_ROOT", c.runner_dependency_bundle_root));
  TRY(setDigest(env, "QUARNEL_AGENT_RUNNER_IMAGE_DIGEST", c.runner_agent_runner_image_digest));
  // Checked last because it concerns the merged result, not the variables alone: a file that
  // enables integration tests fails here if the environment turns coding artifacts off.
  if (c.runner_integration_tests_enabled && !c.runner_coding_artifacts_enabled) {
    return base::fail("integration tests require durable coding artifacts");
  }
  return {};
}

}  // namespace config
