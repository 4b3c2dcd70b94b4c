// The runtime environment manifest family: the manifest an image carries, the
// build and extension specs that produce it, and the verified form the runner
// serves from. A manifest file is its own canonical JSON byte for byte, and
// its digest is the SHA-256 of those bytes.
//
// Files a build writes beside the runtime manifest, both canonical JSON; their
// digests are the bundle's repository-lock and bundle digests:
//   repository-lock manifest  {"schema":"talvendo.runner-repository-lock.v1",
//                              "lock_files":[{"path","digest","size"}...]}
//                             sorted by path, so the lock digest names the
//                             lock bytes alone, wherever the bundle lives.
//   bundle manifest           {"schema":"talvendo.runner-dependency-bundle.v1",
//                              "repository_lock_digest","runtime_families",
//                              "required_paths","command_environment",
//                              "workspace_links","entries":[{"path","kind",
//                              "digest","size","mode","link_target"}...]}
//                             every entry below the bundle root except the
//                             two manifests, sorted by "/"-separated path;
//                             kind "directory", "file" (with digest and size)
//                             or "symlink" (with link_target); mode is the
//                             permission bits in decimal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/json_record.h"
#include "base/pattern.h"
#include "base/result.h"

namespace runnerenvironment {

inline constexpr std::string_view kManifestSchema = "talvendo.runner-environment.v1";
inline constexpr std::string_view kBuildSpecSchema = "talvendo.runner-environment-build.v1";
inline constexpr std::string_view kExtendSpecSchema = "talvendo.runner-environment-extend.v1";
inline constexpr std::string_view kDependencyBundleSchema = "talvendo.runner-dependency-bundle.v1";
inline constexpr std::string_view kRepositoryLockSchema = "talvendo.runner-repository-lock.v1";

// Spec, manifest and lock manifest files hold 1 to this many bytes.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;
// The bundle manifest of a large bundle (tens of thousands of entries).
inline constexpr size_t kMaxBundleManifestBytes = 64 << 20;

inline constinit const base::Pattern kDigestPattern{"^sha256:[0-9a-f]{64}$"};
inline constinit const base::Pattern kEnvironmentIDPattern{"^[a-z0-9][a-z0-9._-]{0,127}$"};
// Toolchain names and runtime families.
inline constinit const base::Pattern kNamePattern{"^[a-z0-9][a-z0-9._-]{0,63}$"};
// Toolchain versions and command environment values.
inline constinit const base::Pattern kValuePattern{"^[A-Za-z0-9_./:+=-]+$"};

struct Toolchain {
  std::string version;
  std::optional<std::vector<std::string>> probe_argv;  // an absolute program first
  static constexpr auto kFields = std::make_tuple(base::json::field("version", &Toolchain::version),
                                                  base::json::field("probe_argv", &Toolchain::probe_argv));
};

struct RepositoryLockFile {
  std::string path;    // relative to the repository root
  std::string digest;  // "sha256:<64 hex>"
  int64_t size = 0;
  static constexpr auto kFields = std::make_tuple(base::json::field("path", &RepositoryLockFile::path),
                                                  base::json::field("digest", &RepositoryLockFile::digest),
                                                  base::json::field("size", &RepositoryLockFile::size));
};

struct WorkspaceLink {
  std::string path;    // the destination, relative to the worktree
  std::string target;  // relative to the bundle root
  std::string mode;    // "symlink" (also when empty) or "link_children"
  static constexpr auto kFields = std::make_tuple(
      base::json::field("path", &WorkspaceLink::path), base::json::field("target", &WorkspaceLink::target),
      base::json::field("mode", &WorkspaceLink::mode, base::json::OmitEmpty));
  bool operator==(const WorkspaceLink&) const = default;
};

struct DependencyBundle {
  std::string schema;  // kDependencyBundleSchema
  std::optional<std::vector<std::string>> runtime_families;
  std::string lock_manifest_digest;
  std::string lock_manifest_path;  // relative to root
  std::string bundle_digest;
  std::string bundle_manifest_path;  // relative to root
  std::string root;                  // absolute, links resolved
  std::optional<std::vector<std::string>> required_paths;
  std::vector<WorkspaceLink> workspace_links;
  std::map<std::string, std::string> command_environment;
  // The lock files of the repository-lock manifest; never written to JSON.
  std::vector<RepositoryLockFile> repositoryLockFiles;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("schema", &DependencyBundle::schema),
      base::json::field("runtime_families", &DependencyBundle::runtime_families),
      base::json::field("lock_manifest_digest", &DependencyBundle::lock_manifest_digest),
      base::json::field("lock_manifest_path", &DependencyBundle::lock_manifest_path),
      base::json::field("bundle_digest", &DependencyBundle::bundle_digest),
      base::json::field("bundle_manifest_path", &DependencyBundle::bundle_manifest_path),
      base::json::field("root", &DependencyBundle::root),
      base::json::field("required_paths", &DependencyBundle::required_paths),
      base::json::field("workspace_links", &DependencyBundle::workspace_links, base::json::OmitEmpty),
      base::json::field("command_environment", &DependencyBundle::command_environment, base::json::OmitEmpty));
};

struct Manifest {
  std::string schema;
  std::string environment_id;
  std::string operating_system;
  std::string architecture;
  std::string agent_runner_image_digest;
  std::optional<std::map<std::string, Toolchain>> toolchains;
  std::optional<std::vector<DependencyBundle>> dependency_bundles;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("schema", &Manifest::schema), base::json::field("environment_id", &Manifest::environment_id),
      base::json::field("operating_system", &Manifest::operating_system),
      base::json::field("architecture", &Manifest::architecture),
      base::json::field("agent_runner_image_digest", &Manifest::agent_runner_image_digest),
      base::json::field("toolchains", &Manifest::toolchains),
      base::json::field("dependency_bundles", &Manifest::dependency_bundles));
};

// One projected link, as ProjectWorkspace reports it.
struct WorkspaceProjection {
  std::string path;
  std::string mode;  // "symlink" or "link_children"
  int64_t child_count = 0;
  static constexpr auto kFields = std::make_tuple(base::json::field("path", &WorkspaceProjection::path),
                                                  base::json::field("mode", &WorkspaceProjection::mode),
                                                  base::json::field("child_count", &WorkspaceProjection::child_count));
};

// One bundle to inventory. The two manifest paths and the required paths are
// relative to bundle_root; the lock files to repository_root.
struct BuildBundleSpec {
  std::string repository_root;
  std::vector<std::string> repository_lock_files;
  std::vector<std::string> runtime_families;
  std::string bundle_root;
  std::string lock_manifest_path;
  std::string bundle_manifest_path;
  std::vector<std::string> required_paths;
  std::map<std::string, std::string> command_environment;
  std::vector<WorkspaceLink> workspace_links;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("repository_root", &BuildBundleSpec::repository_root),
      base::json::field("repository_lock_files", &BuildBundleSpec::repository_lock_files),
      base::json::field("runtime_families", &BuildBundleSpec::runtime_families),
      base::json::field("bundle_root", &BuildBundleSpec::bundle_root),
      base::json::field("lock_manifest_path", &BuildBundleSpec::lock_manifest_path),
      base::json::field("bundle_manifest_path", &BuildBundleSpec::bundle_manifest_path),
      base::json::field("required_paths", &BuildBundleSpec::required_paths),
      base::json::field("command_environment", &BuildBundleSpec::command_environment, base::json::OmitEmpty),
      base::json::field("workspace_links", &BuildBundleSpec::workspace_links, base::json::OmitEmpty));
};

// The input of a base build. The top-level bundle keys describe one more
// bundle when repository_root or bundle_root is set.
struct BuildSpec {
  std::string schema;
  std::string environment_id;
  std::string operating_system;
  std::string architecture;
  std::string agent_runner_image_digest;
  std::optional<std::map<std::string, Toolchain>> toolchains;
  std::string dependency_root;
  std::vector<BuildBundleSpec> dependency_bundles;
  std::string repository_root;
  std::vector<std::string> repository_lock_files;
  std::vector<std::string> runtime_families;
  std::string bundle_root;
  std::string lock_manifest_path;
  std::string bundle_manifest_path;
  std::string runtime_manifest_path;
  std::vector<std::string> required_paths;
  std::map<std::string, std::string> command_environment;
  std::vector<WorkspaceLink> workspace_links;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("schema", &BuildSpec::schema), base::json::field("environment_id", &BuildSpec::environment_id),
      base::json::field("operating_system", &BuildSpec::operating_system),
      base::json::field("architecture", &BuildSpec::architecture),
      base::json::field("agent_runner_image_digest", &BuildSpec::agent_runner_image_digest),
      base::json::field("toolchains", &BuildSpec::toolchains),
      base::json::field("dependency_root", &BuildSpec::dependency_root, base::json::OmitEmpty),
      base::json::field("dependency_bundles", &BuildSpec::dependency_bundles, base::json::OmitEmpty),
      base::json::field("repository_root", &BuildSpec::repository_root, base::json::OmitEmpty),
      base::json::field("repository_lock_files", &BuildSpec::repository_lock_files, base::json::OmitEmpty),
      base::json::field("runtime_families", &BuildSpec::runtime_families, base::json::OmitEmpty),
      base::json::field("bundle_root", &BuildSpec::bundle_root, base::json::OmitEmpty),
      base::json::field("lock_manifest_path", &BuildSpec::lock_manifest_path, base::json::OmitEmpty),
      base::json::field("bundle_manifest_path", &BuildSpec::bundle_manifest_path, base::json::OmitEmpty),
      base::json::field("runtime_manifest_path", &BuildSpec::runtime_manifest_path),
      base::json::field("required_paths", &BuildSpec::required_paths, base::json::OmitEmpty),
      base::json::field("command_environment", &BuildSpec::command_environment, base::json::OmitEmpty),
      base::json::field("workspace_links", &BuildSpec::workspace_links, base::json::OmitEmpty));
};

// The input of an extension: a verified base plus one bundle.
struct ExtendSpec {
  std::string schema;
  std::string environment_id;
  std::string base_manifest_path;
  std::string base_runtime_manifest_digest;
  std::string agent_runner_image_digest;
  std::string dependency_root;
  std::string runtime_manifest_path;
  std::map<std::string, std::string> required_toolchains;  // name to version
  BuildBundleSpec dependency_bundle;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("schema", &ExtendSpec::schema),
                      base::json::field("environment_id", &ExtendSpec::environment_id),
                      base::json::field("base_manifest_path", &ExtendSpec::base_manifest_path),
                      base::json::field("base_runtime_manifest_digest", &ExtendSpec::base_runtime_manifest_digest),
                      base::json::field("agent_runner_image_digest", &ExtendSpec::agent_runner_image_digest),
                      base::json::field("dependency_root", &ExtendSpec::dependency_root),
                      base::json::field("runtime_manifest_path", &ExtendSpec::runtime_manifest_path),
                      base::json::field("required_toolchains", &ExtendSpec::required_toolchains),
                      base::json::field("dependency_bundle", &ExtendSpec::dependency_bundle));
};

struct BuildBundleResult {
  std::string repository_lock_digest;
  std::string dependency_bundle_digest;
  std::vector<std::string> runtime_families;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("repository_lock_digest", &BuildBundleResult::repository_lock_digest),
                      base::json::field("dependency_bundle_digest", &BuildBundleResult::dependency_bundle_digest),
                      base::json::field("runtime_families", &BuildBundleResult::runtime_families));
};

// What build and extend print.
struct BuildResult {
  std::string environment_id;
  std::string architecture;
  std::string agent_runner_image_digest;
  std::string base_runtime_manifest_digest;
  std::string runtime_manifest_digest;
  std::string repository_lock_digest;
  std::string dependency_bundle_digest;
  bool reused_dependency_bundle = false;
  std::vector<std::string> runtime_families;
  std::vector<BuildBundleResult> dependency_bundles;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("environment_id", &BuildResult::environment_id),
      base::json::field("architecture", &BuildResult::architecture),
      base::json::field("agent_runner_image_digest", &BuildResult::agent_runner_image_digest),
      base::json::field("base_runtime_manifest_digest", &BuildResult::base_runtime_manifest_digest,
                        base::json::OmitEmpty),
      base::json::field("runtime_manifest_digest", &BuildResult::runtime_manifest_digest),
      base::json::field("repository_lock_digest", &BuildResult::repository_lock_digest, base::json::OmitEmpty),
      base::json::field("dependency_bundle_digest", &BuildResult::dependency_bundle_digest, base::json::OmitEmpty),
      base::json::field("reused_dependency_bundle", &BuildResult::reused_dependency_bundle, base::json::OmitEmpty),
      base::json::field("runtime_families", &BuildResult::runtime_families, base::json::OmitEmpty),
      base::json::field("dependency_bundles", &BuildResult::dependency_bundles));
};

// The canonical bytes of a manifest-family record: compact, declared order,
// map keys sorted, "<", ">" and "&" as they are, U+2028/U+2029 escaped,
// invalid UTF-8 as \ufffd, a never-omitted list null when absent and []
// when empty.
template <class T>
[[nodiscard]] base::Result<std::string> canonicalJSON(const T& record);

// "sha256:" and the lower-case hex SHA-256 of bytes.
std::string digestOf(std::string_view bytes);

// 0 gives 10 s; otherwise 1 s to 2 m inclusive, else "runner environment
// probe timeout must be between 1s and 2m0s".
[[nodiscard]] base::Result<base::Duration> normalizeProbeTimeout(base::Duration timeout);

// Loads a spec file: a clean absolute path to a regular file (no symbolic
// link) of 1 to 1 MiB holding exactly one JSON value, decoded strictly. Its
// content is checked by BuildWithOptions / ExtendWithOptions. Errors (the
// extension spec's say "extend" for "build"):
//   "runner environment build spec path must be clean and absolute"
//   "stat runner environment build spec: <cause>"
//   "runner environment build spec must be a bounded regular file"
//   "read runner environment build spec: <cause>"
//   "decode runner environment build spec: <cause>"
//   "runner environment manifest contains multiple JSON values"
//   "decode runner environment manifest suffix: <cause>"
[[nodiscard]] base::Result<BuildSpec> LoadBuildSpec(const std::string& path);
[[nodiscard]] base::Result<ExtendSpec> LoadExtendSpec(const std::string& path);

struct VerifyOptions {
  std::string agentRunnerImageDigest;  // the reviewed digest the manifest must name
  std::string bundleRoot;              // absolute; holds only immutable bundles
  base::Duration probeTimeout{0};      // 0: the default
};

// A manifest that passed LoadAndVerify. Never changed afterwards, so any
// number of threads may call its methods at once.
class VerifiedManifest {
 public:
  VerifiedManifest() = default;
  VerifiedManifest(Manifest manifest, std::map<std::string, DependencyBundle> bundles)
      : manifest_(std::move(manifest)), bundles_(std::move(bundles)) {}

  const Manifest& manifest() const { return manifest_; }
  // "sha256:<64 hex>" of the file's bytes; empty before LoadAndVerify sets it.
  const std::string& ManifestDigest() const { return digest_; }
  const std::string& RuntimeManifestDigest() const { return digest_; }

  // A copy of the bundle admitted for a repository-lock digest, lock files
  // included; nullopt when none is.
  std::optional<DependencyBundle> Bundle(const std::string& lockDigest) const;
  // The admitted repository-lock digests, ascending.
  std::vector<std::string> DependencyLockDigests() const;

  // Checks the worktree's lock files against the bundle's lock manifest.
  // Errors: "repository dependency bundle is unavailable", "repository
  // dependency lock manifest is unavailable", "repository worktree is
  // unavailable", "repository dependency lock path is unsafe", "repository
  // dependency lock path escapes its worktree", "repository dependency lock
  // file does not match".
  [[nodiscard]] base::Result<> VerifyRepositoryLock(const std::string& lockDigest, const std::string& worktree) const;

  // VerifyRepositoryLock, then each workspace link of the bundle made in the
  // worktree: a symbolic link to the target, or ("link_children") a new 0700
  // directory of links to the target's children (at most 65,536). Parents
  // must exist as real directories; nothing that exists is replaced. On any
  // failure everything this call made is removed, last first, and nothing
  // else is touched. REQUIRES: nobody else creates paths in the worktree
  // meanwhile.
  [[nodiscard]] base::Result<std::vector<WorkspaceProjection>> ProjectWorkspace(const std::string& lockDigest,
                                                                                const std::string& worktree) const;

 private:
  friend base::Result<VerifiedManifest> LoadAndVerify(const base::Context& ctx, const std::string& path,
                                                      const VerifyOptions& options);
  Manifest manifest_;
  std::string digest_;
  std::map<std::string, DependencyBundle> bundles_;
};

// Loads a manifest file, verifies it and requires its bytes to be its own
// canonical encoding. Errors, in order:
//   "runner environment manifest path must be clean and absolute"
//   "stat runner environment manifest: <cause>"
//   "runner environment manifest must be a regular file"
//   "runner environment manifest size is out of bounds"
//   "read runner environment manifest: <cause>"
//   "decode runner environment manifest: <cause>" and the two-values texts
//   Verify's errors, unchanged
//   "runner environment manifest is not canonical JSON"
[[nodiscard]] base::Result<VerifiedManifest> LoadAndVerify(const base::Context& ctx, const std::string& path,
                                                           const VerifyOptions& options);

// The manifest-level checks: schema ("runner environment manifest schema is
// unsupported"), environment_id ("runner environment_id is unsafe"), then
// the platform, the Agent Runner digest, each toolchain's
// probe and every bundle against its lock manifest, its bundle manifest and
// the bytes below its root. The result has no digest yet.
[[nodiscard]] base::Result<VerifiedManifest> Verify(const base::Context& ctx, const VerifyOptions& options,
                                                    const Manifest& manifest);

// ---- implementation details ----

base::Result<std::string> canonicalValue(const base::json::Value& value);

template <class T>
base::Result<std::string> canonicalJSON(const T& record) {
  return canonicalValue(base::json::toValue(record));
}

}  // namespace runnerenvironment
