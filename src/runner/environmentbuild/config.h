// The environment builder's own configuration file: what it trusts (BuildKit,
// image catalogs, the base identity it was reconciled for) and where it works.
// Loading reads one bounded regular file strictly; validation checks every
// rule in a fixed order and only then creates the private work root.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace runner::environmentbuild {

inline constexpr std::string_view kBuilderConfigSchema = "talvendo.environment-builder-config-v1";

struct EnvironmentToleration {
  std::string key;
  std::string operator_;
  std::string value;
  std::string effect;

  static constexpr std::string_view kName = "EnvironmentToleration";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("key", &EnvironmentToleration::key),
      base::json::field("operator", &EnvironmentToleration::operator_, base::json::OmitEmpty),
      base::json::field("value", &EnvironmentToleration::value, base::json::OmitEmpty),
      base::json::field("effect", &EnvironmentToleration::effect, base::json::OmitEmpty));
};

using StringMap = std::map<std::string, std::string>;

struct EnvironmentBuilderConfig {
  std::string schema;
  std::string buildctl_path;
  std::string buildkit_address;
  std::string buildkit_tls_ca_cert_path;
  std::string buildkit_tls_cert_path;
  std::string buildkit_tls_key_path;
  std::string kubectl_path;
  std::string verification_namespace;
  std::string registry_secret;
  std::string output_repository;
  std::string private_work_root;
  std::string base_image_digest;
  std::string base_runtime_manifest_digest;
  std::string agent_runner_digest;
  StringMap base_images;
  StringMap go_toolchain_images;
  StringMap node_toolchain_images;
  StringMap pnpm_specs;
  StringMap python_toolchain_images;
  int64_t verification_timeout_seconds = 0;
  std::string package_feed_base_url;
  std::vector<EnvironmentToleration> verification_tolerations;
  StringMap verification_node_selector;

  static constexpr std::string_view kName = "EnvironmentBuilderConfig";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("schema", &EnvironmentBuilderConfig::schema),
      base::json::field("buildctl_path", &EnvironmentBuilderConfig::buildctl_path),
      base::json::field("buildkit_address", &EnvironmentBuilderConfig::buildkit_address),
      base::json::field("buildkit_tls_ca_cert_path", &EnvironmentBuilderConfig::buildkit_tls_ca_cert_path,
                        base::json::OmitEmpty),
      base::json::field("buildkit_tls_cert_path", &EnvironmentBuilderConfig::buildkit_tls_cert_path,
                        base::json::OmitEmpty),
      base::json::field("buildkit_tls_key_path", &EnvironmentBuilderConfig::buildkit_tls_key_path,
                        base::json::OmitEmpty),
      base::json::field("kubectl_path", &EnvironmentBuilderConfig::kubectl_path, base::json::OmitEmpty),
      base::json::field("verification_namespace", &EnvironmentBuilderConfig::verification_namespace),
      base::json::field("registry_secret", &EnvironmentBuilderConfig::registry_secret),
      base::json::field("output_repository", &EnvironmentBuilderConfig::output_repository),
      base::json::field("private_work_root", &EnvironmentBuilderConfig::private_work_root),
      base::json::field("base_image_digest", &EnvironmentBuilderConfig::base_image_digest),
      base::json::field("base_runtime_manifest_digest", &EnvironmentBuilderConfig::base_runtime_manifest_digest),
      base::json::field("agent_runner_digest", &EnvironmentBuilderConfig::agent_runner_digest),
      base::json::field("base_images", &EnvironmentBuilderConfig::base_images),
      base::json::field("go_toolchain_images", &EnvironmentBuilderConfig::go_toolchain_images, base::json::OmitEmpty),
      base::json::field("node_toolchain_images", &EnvironmentBuilderConfig::node_toolchain_images),
      base::json::field("pnpm_specs", &EnvironmentBuilderConfig::pnpm_specs),
      base::json::field("python_toolchain_images", &EnvironmentBuilderConfig::python_toolchain_images,
                        base::json::OmitEmpty),
      base::json::field("verification_timeout_seconds", &EnvironmentBuilderConfig::verification_timeout_seconds,
                        base::json::OmitEmpty),
      base::json::field("package_feed_base_url", &EnvironmentBuilderConfig::package_feed_base_url,
                        base::json::OmitEmpty),
      base::json::field("verification_tolerations", &EnvironmentBuilderConfig::verification_tolerations,
                        base::json::OmitEmpty),
      base::json::field("verification_node_selector", &EnvironmentBuilderConfig::verification_node_selector,
                        base::json::OmitEmpty));

  // Checks every rule in order and returns the first broken one as a plain
  // error; fills the timeout default (600) and, last, creates the private work
  // root with mode 0700 and requires its canonical path to be the configured
  // one. Running it again on a validated configuration succeeds again.
  [[nodiscard]] base::Result<> validate();

  // The tolerations as Pod specification objects; empty when none.
  std::vector<base::json::Value> verificationTolerations() const;
};

// Reads, strictly decodes and validates the file at path (clean, absolute, a
// regular file that is no link, 1 byte to 1 MiB). Errors, plain:
//   "environment builder config path must be absolute"
//   "environment builder config is unavailable or unsafe"
//   "environment builder config could not be read"
//   "environment builder config is invalid"
//   "environment builder config has trailing data"
//   and validate()'s own.
[[nodiscard]] base::Result<EnvironmentBuilderConfig> loadEnvironmentBuilderConfig(const std::string& path);

// Absolute, clean, a regular file (not followed through a link) with an
// execute bit.
bool cleanAbsoluteExecutable(const std::string& path);
// Absolute, clean, a regular file (not followed through a link) of 1 byte to
// 1 MiB.
bool cleanAbsoluteRegular(const std::string& path);
// name@sha256:<64 hex> with a plain name and no URL scheme; when digest is
// not empty the reference must be pinned to exactly it.
bool exactDigestReference(std::string_view reference, std::string_view digest);
// "sha256:" and 64 lower-case hexadecimal digits.
bool isDigestText(std::string_view text);
// An absolute path equal to its cleaned form.
bool isCleanAbsolute(std::string_view path);

}  // namespace runner::environmentbuild
