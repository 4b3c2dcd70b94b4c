// The files a build writes beside the runtime manifest (their layout is in
// manifest.h) and the checks a bundle passes both when it is built and each
// time it is verified.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "runnerenvironment/manifest.h"

namespace runnerenvironment {

struct RepositoryLockManifest {
  std::string schema;  // kRepositoryLockSchema
  std::vector<RepositoryLockFile> lock_files;
  static constexpr auto kFields = std::make_tuple(base::json::field("schema", &RepositoryLockManifest::schema),
                                                  base::json::field("lock_files", &RepositoryLockManifest::lock_files));
};

struct BundleEntry {
  std::string path;  // relative to the bundle root, "/"-separated
  std::string kind;  // "directory", "file" or "symlink"
  std::string digest;
  int64_t size = 0;
  int64_t mode = 0;  // permission bits
  std::string link_target;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("path", &BundleEntry::path), base::json::field("kind", &BundleEntry::kind),
                      base::json::field("digest", &BundleEntry::digest, base::json::OmitEmpty),
                      base::json::field("size", &BundleEntry::size), base::json::field("mode", &BundleEntry::mode),
                      base::json::field("link_target", &BundleEntry::link_target, base::json::OmitEmpty));
};

struct BundleManifest {
  std::string schema;  // kDependencyBundleSchema
  std::string repository_lock_digest;
  std::vector<std::string> runtime_families;
  std::vector<std::string> required_paths;
  std::map<std::string, std::string> command_environment;
  std::vector<WorkspaceLink> workspace_links;
  std::vector<BundleEntry> entries;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("schema", &BundleManifest::schema),
                      base::json::field("repository_lock_digest", &BundleManifest::repository_lock_digest),
                      base::json::field("runtime_families", &BundleManifest::runtime_families),
                      base::json::field("required_paths", &BundleManifest::required_paths),
                      base::json::field("command_environment", &BundleManifest::command_environment),
                      base::json::field("workspace_links", &BundleManifest::workspace_links),
                      base::json::field("entries", &BundleManifest::entries));
};

// Every entry below root except the excluded relative paths, sorted by path.
// Errors: "dependency bundle symlink escapes its root", "dependency bundle
// entry <path> is not a file, directory or symbolic link", and the walk's
// OS errors.
[[nodiscard]] base::Result<std::vector<BundleEntry>> inventoryEntries(const std::string& root,
                                                                      const std::set<std::string>& excluded);

// What every bundle must satisfy, root being its canonical root: runtime
// families, required paths, command environment and workspace links.
[[nodiscard]] base::Result<> checkBundleShape(const std::string& root, const std::vector<std::string>& families,
                                              const std::vector<std::string>& requiredPaths,
                                              const std::map<std::string, std::string>& environment,
                                              const std::vector<WorkspaceLink>& links);

// The two manifest paths of a bundle: safe, distinct, relative to its root.
[[nodiscard]] base::Result<> checkManifestPaths(const std::string& lockPath, const std::string& bundlePath);

// The bundle manifest's bytes for the bundle's fields and the current
// content of its root.
[[nodiscard]] base::Result<std::string> bundleManifestBytes(const DependencyBundle& bundle);

}  // namespace runnerenvironment
