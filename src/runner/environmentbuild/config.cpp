/*
 * Turns a JSON file into a builder configuration that has passed its rules, or into the first
 * error met. The loader checks the path and the file, decodes the text and calls validate(), which
 * runs the private check helpers one after another and touches the work root only at the end. The
 * path, digest and reference predicates below are the building blocks of those helpers. The
 * toleration conversion applies its own default for an empty operator, so the stored records stay
 * as configured.
 */
#include "runner/environmentbuild/config.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/path.h"
#include "base/pattern.h"
#include "base/strings.h"
#include "runner/environmentbuild/kubernetes.h"
#include "runner/repositories/git_command.h"

namespace runner::environmentbuild {
namespace {

// Lower-case host, optional port and at least one path segment, with no place for a tag or digest:
// "registry.local:5000/team/env" matches, while "registry.local" alone and "registry.local/env:v1"
// do not.
inline constinit const base::Pattern kRepositoryPattern{
    "^[a-z0-9][a-z0-9.-]*(?::[1-9][0-9]{0,4})?(?:/[a-z0-9][a-z0-9._-]{0,127})+$"};
inline constinit const base::Pattern kDigestTextPattern{"^sha256:[0-9a-f]{64}$"};
// Colons are allowed, so a reference may carry a tag before its digest, as in
// "host/go:v1@sha256:...".
inline constinit const base::Pattern kReferenceNamePattern{"^[A-Za-z0-9][A-Za-z0-9._:/-]{0,511}$"};
// An optional prefix of up to 253 characters and a slash, then a name of 1 to 63 characters. Node
// selector keys are held to the same pattern, and an empty key fails it.
inline constinit const base::Pattern kTolerationKeyPattern{
    "^(?:[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?/)?[A-Za-z0-9]([A-Za-z0-9._-]{0,61}[A-Za-z0-9])?$"};

constexpr off_t kMaxConfigBytes = 1 << 20;
constexpr int64_t kDefaultVerificationTimeout = 600;

// Uses lstat so that a symbolic link is seen as a link and refused. On success st is filled, and
// callers go on to read the mode or size from it.
bool lstatRegular(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sized(std::string_view text, size_t max) { return text.size() <= max; }

// A key of blanks alone is refused, but the length limit counts the text untrimmed.
bool catalogKey(std::string_view key) { return !base::trimSpace(key).empty() && key.size() <= 128; }

// Rules that share a single error message. The buildctl file must exist and be executable now,
// whereas kubectl may be left out and otherwise only needs a clean absolute path. Base, node and
// pnpm catalogs need at least one entry; the Go and Python ones may be empty.
bool contractHolds(const EnvironmentBuilderConfig& c) {
  return c.schema == kBuilderConfigSchema && cleanAbsoluteExecutable(c.buildctl_path) &&
         (c.kubectl_path.empty() || isCleanAbsolute(c.kubectl_path)) && isCleanAbsolute(c.private_work_root) &&
         isKubernetesLabel(c.verification_namespace) && isKubernetesLabel(c.registry_secret) &&
         kRepositoryPattern.matches(c.output_repository) && isDigestText(c.base_image_digest) &&
         isDigestText(c.base_runtime_manifest_digest) && isDigestText(c.agent_runner_digest) &&
         !c.base_images.empty() && c.base_images.size() <= 64 && c.go_toolchain_images.size() <= 32 &&
         c.python_toolchain_images.size() <= 32 && !c.node_toolchain_images.empty() &&
         c.node_toolchain_images.size() <= 32 && !c.pnpm_specs.empty() && c.pnpm_specs.size() <= 32 &&
         c.verification_tolerations.size() <= 16 && c.verification_node_selector.size() <= 16;
}

base::Result<> checkTolerations(const std::vector<EnvironmentToleration>& tolerations) {
  for (const auto& t : tolerations) {
    if (!kTolerationKeyPattern.matches(t.key)) {
      return base::fail("environment builder verification toleration key is invalid");
    }
    // Empty is accepted here and becomes "Equal" when the toleration is written out.
    if (!t.operator_.empty() && t.operator_ != "Equal" && t.operator_ != "Exists") {
      return base::fail("environment builder verification toleration operator is invalid");
    }
    if (!t.effect.empty() && t.effect != "NoExecute" && t.effect != "NoSchedule" && t.effect != "PreferNoSchedule") {
      return base::fail("environment builder verification toleration effect is invalid");
    }
    if (!sized(t.value, 253)) return base::fail("environment builder verification toleration value is invalid");
  }
  return {};
}

base::Result<> checkBuildkit(const EnvironmentBuilderConfig& c) {
  const bool remote = c.buildkit_address.starts_with("tcp://");
  if (!remote && !c.buildkit_address.starts_with("unix://")) {
    return base::fail("environment builder BuildKit address is invalid");
  }
  const std::string* paths[] = {&c.buildkit_tls_ca_cert_path, &c.buildkit_tls_cert_path, &c.buildkit_tls_key_path};
  for (const std::string* p : paths) {
    if (remote && !cleanAbsoluteRegular(*p)) return base::fail("environment builder remote BuildKit requires mTLS");
    if (!remote && !p->empty()) return base::fail("environment builder local BuildKit must not configure mTLS");
  }
  return {};
}

base::Result<> checkCatalogs(const EnvironmentBuilderConfig& c) {
  // Base images are keyed by digest, and the reference must be pinned to that same digest, so key
  // and image cannot drift apart.
  for (const auto& [digest, reference] : c.base_images) {
    if (!isDigestText(digest) || !exactDigestReference(reference, digest)) {
      return base::fail("environment builder base image catalog is invalid");
    }
  }
  if (!c.base_images.contains(c.base_image_digest)) {
    return base::fail("environment builder primary base image is not in the trusted catalog");
  }
  // These catalogs are keyed by version, so there is no digest to compare with; the empty argument
  // accepts a reference pinned to any well-formed digest.
  for (const StringMap* catalog : {&c.go_toolchain_images, &c.node_toolchain_images, &c.python_toolchain_images}) {
    for (const auto& [version, reference] : *catalog) {
      if (!catalogKey(version) || !exactDigestReference(reference, "")) {
        return base::fail("environment builder toolchain image catalog is invalid");
      }
    }
  }
  for (const auto& [version, spec] : c.pnpm_specs) {
    if (!catalogKey(version) || !spec.starts_with("pnpm@" + version + "+") || spec.size() > 1024 ||
        spec.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return base::fail("environment builder pnpm catalog is invalid");
    }
  }
  return {};
}

base::Result<> secureWorkRoot(const std::string& root) {
  if (!base::makePrivateDir(root)) return base::fail("environment builder private work root could not be created");
  // Sets the mode even when the directory was already there with wider permissions.
  if (::chmod(root.c_str(), 0700) != 0) return base::fail("environment builder private work root could not be secured");
  auto canonical = repositories::canonicalExistingDir(root);
  // A link anywhere in the configured path makes the canonical path differ, and the root is then
  // refused.
  if (!canonical || *canonical != root) return base::fail("environment builder private work root is unavailable");
  return {};
}

}  // namespace

bool isDigestText(std::string_view text) { return kDigestTextPattern.matches(text); }

bool isCleanAbsolute(std::string_view path) {
  return base::filepath::isAbs(path) && base::filepath::clean(path) == path;
}

bool cleanAbsoluteExecutable(const std::string& path) {
  struct stat st {};
  // The path's form is checked before the file system is asked. Any one of the owner, group or
  // other execute bits is enough.
  return isCleanAbsolute(path) && lstatRegular(path, st) && (st.st_mode & 0111) != 0;
}

bool cleanAbsoluteRegular(const std::string& path) {
  struct stat st {};
  return isCleanAbsolute(path) && lstatRegular(path, st) && st.st_size >= 1 && st.st_size <= kMaxConfigBytes;
}

bool exactDigestReference(std::string_view reference, std::string_view digest) {
  if (reference.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string_view::npos) return false;
  if (reference.find("://") != std::string_view::npos) return false;
  const size_t at = reference.find('@');
  // Exactly one "@" may occur, so the split into name and digest below has a single reading.
  if (at == std::string_view::npos || reference.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view name = reference.substr(0, at);
  const std::string_view pinned = reference.substr(at + 1);
  return kReferenceNamePattern.matches(name) && isDigestText(pinned) && (digest.empty() || pinned == digest);
}

base::Result<> EnvironmentBuilderConfig::validate() {
  if (!contractHolds(*this)) return base::fail("environment builder config contract is invalid");
  TRY(checkTolerations(verification_tolerations));
  for (const auto& [key, value] : verification_node_selector) {
    if (!kTolerationKeyPattern.matches(key) || !sized(value, 253)) {
      return base::fail("environment builder verification node selector is invalid");
    }
  }
  TRY(checkBuildkit(*this));
  // The default must be filled before the range check, or an omitted timeout would fail as 0. Thus
  // 0 becomes 600, while 29, 1801 and negative values are refused.
  if (verification_timeout_seconds == 0) verification_timeout_seconds = kDefaultVerificationTimeout;
  if (verification_timeout_seconds < 30 || verification_timeout_seconds > 1800) {
    return base::fail("environment verification timeout is invalid");
  }
  TRY(checkCatalogs(*this));
  // Comes last because it changes the disk: a configuration refused by an earlier rule leaves no
  // directory behind.
  return secureWorkRoot(private_work_root);
}

std::vector<base::json::Value> EnvironmentBuilderConfig::verificationTolerations() const {
  std::vector<base::json::Value> out;
  for (const auto& t : verification_tolerations) {
    base::json::Value item = base::json::Value::object();
    item["key"] = t.key;
    // The operator is always written out, and a value is dropped for "Exists". A record with key
    // "dedicated", value "build" and no operator gives key, operator "Equal" and value; with
    // "Exists" the value is left out.
    const std::string op = t.operator_.empty() ? "Equal" : t.operator_;
    item["operator"] = op;
    if (op != "Exists" && !t.value.empty()) item["value"] = t.value;
    if (!t.effect.empty()) item["effect"] = t.effect;
    out.push_back(std::move(item));
  }
  return out;
}

base::Result<EnvironmentBuilderConfig> loadEnvironmentBuilderConfig(const std::string& path) {
  if (!isCleanAbsolute(path)) return base::fail("environment builder config path must be absolute");
  struct stat st {};
  if (!lstatRegular(path, st) || st.st_size < 1 || st.st_size > kMaxConfigBytes) {
    return base::fail("environment builder config is unavailable or unsafe");
  }
  // The file may grow after the size check above, so the read carries the limit as well.
  auto text = base::readFileBounded(path, kMaxConfigBytes);
  if (!text) return base::fail("environment builder config could not be read");
  auto first = base::json::parseFirst(*text);
  if (!first) return base::fail("environment builder config is invalid");
  auto config = base::json::fromValue<EnvironmentBuilderConfig>(first->value, base::json::Strictness::Strict);
  if (!config) return base::fail("environment builder config is invalid");
  // Tested after decoding, so text with both a bad record and trailing data is reported as
  // invalid.
  if (!first->rest.empty()) return base::fail("environment builder config has trailing data");
  // Works on the decoded record in place, so the caller receives the filled-in timeout.
  TRY(config->validate());
  return *config;
}

}  // namespace runner::environmentbuild
