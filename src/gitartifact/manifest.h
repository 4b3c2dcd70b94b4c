// The portable coding artifact's records: what an export is cut for
// (Identity), the bounds it must keep (Limits) and the canonical manifest
// that describes the bundle. Pure: nothing here runs Git or touches disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace gitartifact {

inline constexpr std::string_view kFormat = "git_bundle_v3";
inline constexpr int64_t kSchemaVersion = 1;
inline constexpr std::string_view kArtifactRefPrefix = "refs/talvendo/artifacts/";
inline constexpr std::string_view kImportRefPrefix = "refs/talvendo/imports/";

// A commit id as the artifact records it: 40 or 64 lower-case hex digits.
bool isExactObjectID(std::string_view id);

// What an export is cut for and what an import is compared with.
struct Identity {
  std::string ArtifactUUID;
  std::string OrganizationUUID;
  std::string RepositoryUUID;
  std::string WorkUUID;
  std::string DeliveryUUID;
  std::string SessionUUID;
  std::string ExecutionUUID;
  std::string WorkspaceLeaseUUID;
  std::string ObjectFormat;  // "sha1" or "sha256"
  std::string BaseOID;       // exact lower-case commit ids of the format's length
  std::string HeadOID;

  // Errors, first failing check wins: "<json key> is missing or invalid",
  // "object_format must be sha1 or sha256", "base_oid and head_oid must be
  // exact Git object IDs", "git object IDs do not match object_format",
  // "portable Git artifact requires a changed head".
  [[nodiscard]] base::Result<> validate() const;
};

// Zero takes the default; a negative value or one above the default is
// refused.
struct Limits {
  static constexpr int64_t kDefaultMaxBundleBytes = int64_t{512} << 20;
  static constexpr int64_t kDefaultMaxObjectCount = 200'000;
  static constexpr int64_t kDefaultMaxUncompressedBytes = int64_t{2} << 30;

  int64_t MaxBundleBytes = 0;
  int64_t MaxObjectCount = 0;
  int64_t MaxUncompressedBytes = 0;

  // The limits with defaults filled in, or "git artifact limits must be
  // positive and no larger than defaults".
  [[nodiscard]] base::Result<Limits> normalized() const;
};

struct Manifest {
  int64_t schema_version = 0;
  std::string artifact_uuid;
  std::string organization_uuid;
  std::string repository_uuid;
  std::string work_uuid;
  std::string delivery_uuid;
  std::string session_uuid;
  std::string execution_uuid;
  std::string workspace_lease_uuid;
  std::string format;
  std::string object_format;
  std::string base_oid;
  std::string head_oid;
  std::string bundle_sha256;
  int64_t bundle_size_bytes = 0;
  int64_t object_count = 0;
  int64_t uncompressed_bytes = 0;

  static constexpr std::string_view kName = "Manifest";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("schema_version", &Manifest::schema_version),
      base::json::field("artifact_uuid", &Manifest::artifact_uuid),
      base::json::field("organization_uuid", &Manifest::organization_uuid),
      base::json::field("repository_uuid", &Manifest::repository_uuid),
      base::json::field("work_uuid", &Manifest::work_uuid),
      base::json::field("delivery_uuid", &Manifest::delivery_uuid),
      base::json::field("session_uuid", &Manifest::session_uuid),
      base::json::field("execution_uuid", &Manifest::execution_uuid),
      base::json::field("workspace_lease_uuid", &Manifest::workspace_lease_uuid),
      base::json::field("format", &Manifest::format), base::json::field("object_format", &Manifest::object_format),
      base::json::field("base_oid", &Manifest::base_oid), base::json::field("head_oid", &Manifest::head_oid),
      base::json::field("bundle_sha256", &Manifest::bundle_sha256),
      base::json::field("bundle_size_bytes", &Manifest::bundle_size_bytes),
      base::json::field("object_count", &Manifest::object_count),
      base::json::field("uncompressed_bytes", &Manifest::uncompressed_bytes));

  // Compact, keys in declaration order, "<" ">" "&" escaped, no final
  // newline. Error: "git artifact manifest could not be encoded".
  [[nodiscard]] base::Result<std::string> CanonicalJSON() const;

  // Checks the manifest against normalised limits and the identity the
  // caller expects. Errors: those of Identity::validate, then "unsupported
  // Git artifact manifest", "git artifact manifest identity mismatch",
  // "bundle_sha256 is invalid", "git artifact bundle size exceeds its
  // bound", "git artifact object count exceeds its bound", "git artifact
  // expanded size exceeds its bound".
  [[nodiscard]] base::Result<> validate(const Limits& limits, const Identity& expected) const;
};

// Strict decoding that also demands the canonical bytes. Errors: "git
// artifact manifest is invalid" (syntax, type, unknown key, empty input),
// "git artifact manifest has trailing data", "git artifact manifest is not
// canonical".
[[nodiscard]] base::Result<Manifest> ParseManifest(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of bytes.
std::string digestBytes(std::string_view bytes);

// "refs/talvendo/artifacts/<artifact uuid lower-cased>".
std::string artifactRef(std::string_view artifactUUID);
// "refs/talvendo/imports/<artifact uuid lower-cased>".
std::string importRef(std::string_view artifactUUID);

}  // namespace gitartifact
