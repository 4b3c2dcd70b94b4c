/*
 * Checks identities, limits and manifests, and turns a manifest into canonical JSON and back.
 * ParseManifest settles only the form of the text, by decoding it and comparing the re-encoded
 * result with the input. Whether the values are acceptable is left to Manifest::validate, which
 * first validates the expected identity, then compares and bounds the fields. Its limits should
 * already have passed through Limits::normalized.
 */
#include "gitartifact/manifest.h"

#include <array>
#include <utility>

#include "base/json.h"
#include "base/pattern.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace gitartifact {
namespace {

// One leading letter or digit plus up to 127 more characters, so the empty string fails; UUID form
// is not demanded.
inline constinit const base::Pattern kSafeOpaqueIdentifierPattern{"^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"};
inline constinit const base::Pattern kLowerHexSHA256Pattern{"^[0-9a-f]{64}$"};
inline constinit const base::Pattern kExactGitObjectIDPattern{"^(?:[0-9a-f]{40}|[0-9a-f]{64})$"};

// The pointers refer into id, which must outlive the array. The order decides which bad identifier
// validate reports first.
std::array<std::pair<std::string_view, const std::string*>, 8> identifiers(const Identity& id) {
  return {{{"artifact_uuid", &id.ArtifactUUID},
           {"organization_uuid", &id.OrganizationUUID},
           {"repository_uuid", &id.RepositoryUUID},
           {"work_uuid", &id.WorkUUID},
           {"delivery_uuid", &id.DeliveryUUID},
           {"session_uuid", &id.SessionUUID},
           {"execution_uuid", &id.ExecutionUUID},
           {"workspace_lease_uuid", &id.WorkspaceLeaseUUID}}};
}

// Compares exactly, case included, although the ref functions lower-case the artifact UUID. A
// field added to both records must be added here too, or a mismatch in it goes unnoticed.
bool sameIdentity(const Manifest& m, const Identity& id) {
  return m.artifact_uuid == id.ArtifactUUID && m.organization_uuid == id.OrganizationUUID &&
         m.repository_uuid == id.RepositoryUUID && m.work_uuid == id.WorkUUID && m.delivery_uuid == id.DeliveryUUID &&
         m.session_uuid == id.SessionUUID && m.execution_uuid == id.ExecutionUUID &&
         m.workspace_lease_uuid == id.WorkspaceLeaseUUID && m.object_format == id.ObjectFormat &&
         m.base_oid == id.BaseOID && m.head_oid == id.HeadOID;
}

}  // namespace

bool isExactObjectID(std::string_view id) { return kExactGitObjectIDPattern.matches(id); }

base::Result<> Identity::validate() const {
  for (const auto& [name, value] : identifiers(*this)) {
    if (!kSafeOpaqueIdentifierPattern.matches(*value)) return base::fail(std::string(name) + " is missing or invalid");
  }
  if (ObjectFormat != "sha1" && ObjectFormat != "sha256") return base::fail("object_format must be sha1 or sha256");
  if (!kExactGitObjectIDPattern.matches(BaseOID) || !kExactGitObjectIDPattern.matches(HeadOID)) {
    return base::fail("base_oid and head_oid must be exact Git object IDs");
  }
  // The pattern accepts either length, so a 64-digit id under "sha1" gets this far and is refused
  // here.
  const size_t length = ObjectFormat == "sha1" ? 40 : 64;
  if (BaseOID.size() != length || HeadOID.size() != length) {
    return base::fail("git object IDs do not match object_format");
  }
  if (BaseOID == HeadOID) return base::fail("portable Git artifact requires a changed head");
  return {};
}

base::Result<Limits> Limits::normalized() const {
  Limits out = *this;
  // Points into the copy, so filling in defaults leaves the caller's limits unchanged.
  const std::array<std::pair<int64_t*, int64_t>, 3> fields{{{&out.MaxBundleBytes, kDefaultMaxBundleBytes},
                                                            {&out.MaxObjectCount, kDefaultMaxObjectCount},
                                                            {&out.MaxUncompressedBytes, kDefaultMaxUncompressedBytes}}};
  for (const auto& [value, fallback] : fields) {
    // Must precede the range check, which would refuse zero. For MaxObjectCount, 0 becomes 200000,
    // while -1 and 200001 fail.
    if (*value == 0) *value = fallback;
    if (*value < 1 || *value > fallback) {
      return base::fail("git artifact limits must be positive and no larger than defaults");
    }
  }
  return out;
}

base::Result<std::string> Manifest::CanonicalJSON() const {
  auto bytes = base::json::encode(*this);
  if (!bytes) return base::fail("git artifact manifest could not be encoded");
  return std::move(*bytes);
}

// With limits still at zero, even a one-byte bundle would exceed its bound.
base::Result<> Manifest::validate(const Limits& limits, const Identity& expected) const {
  TRY(expected.validate());
  if (schema_version != kSchemaVersion || format != kFormat) return base::fail("unsupported Git artifact manifest");
  if (!sameIdentity(*this, expected)) return base::fail("git artifact manifest identity mismatch");
  if (!kLowerHexSHA256Pattern.matches(bundle_sha256)) return base::fail("bundle_sha256 is invalid");
  if (bundle_size_bytes < 1 || bundle_size_bytes > limits.MaxBundleBytes) {
    return base::fail("git artifact bundle size exceeds its bound");
  }
  if (object_count < 1 || object_count > limits.MaxObjectCount) {
    return base::fail("git artifact object count exceeds its bound");
  }
  if (uncompressed_bytes < 1 || uncompressed_bytes > limits.MaxUncompressedBytes) {
    return base::fail("git artifact expanded size exceeds its bound");
  }
  return {};
}

base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto first = base::json::parseFirst(bytes);
  if (!first) return base::fail("git artifact manifest is invalid");
  auto manifest = base::json::fromValue<Manifest>(first->value, base::json::Strictness::Strict);
  if (!manifest) return base::fail("git artifact manifest is invalid");
  // Tested after decoding, so a wrong type or unknown key is reported ahead of trailing data.
  if (!first->rest.empty()) return base::fail("git artifact manifest has trailing data");
  auto canonical = manifest->CanonicalJSON();
  // Refuses text that decodes well but is spelled differently: a space after a colon is lost in
  // re-encoding, so the bytes differ. One manifest thus has one accepted text and one digest.
  if (!canonical || *canonical != bytes) return base::fail("git artifact manifest is not canonical");
  return std::move(*manifest);
}

std::string digestBytes(std::string_view bytes) {
  base::Sha256 hash;
  hash.update(bytes);
  return hash.hexDigest();
}

std::string artifactRef(std::string_view artifactUUID) {
  // Artifact UUIDs differing only in case share a ref: "AB-1" and "ab-1" both end in "ab-1".
  return std::string(kArtifactRefPrefix) + base::toLowerASCII(artifactUUID);
}

std::string importRef(std::string_view artifactUUID) {
  return std::string(kImportRefPrefix) + base::toLowerASCII(artifactUUID);
}

}  // namespace gitartifact
