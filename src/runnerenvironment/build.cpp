/*
 * Builds a runner environment manifest, either from a full spec or by adding one dependency bundle
 * to a verified base manifest. BuildWithOptions and ExtendWithOptions check the request, then hand
 * over to buildOnHost and extendOnHost. Both pass bundles through inventoryBundle, which writes a
 * lock manifest and a bundle manifest into the bundle and returns a record with their digests, and
 * both end in writeManifest. The runtime manifest thus comes last: an error before that leaves it
 * unwritten, though bundle manifests may already be on disk.
 */
#include "runnerenvironment/build.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "runnerenvironment/inventory.h"
#include "runnerenvironment/paths.h"
#include "runnerenvironment/verify.h"
#include "version/version.h"

namespace runnerenvironment {
namespace {

namespace fp = base::filepath;

bool hostPlatform(const std::string& operatingSystem, const std::string& architecture) {
  return operatingSystem == version::osName() && architecture == version::archName();
}

// The repository's lock files, sorted by path, with their sizes and digests.
base::Result<std::vector<RepositoryLockFile>> lockFiles(const BuildBundleSpec& spec) {
  if (spec.repository_lock_files.empty()) {
    return base::fail("runner environment dependency bundle requires repository lock files");
  }
  const auto repository = TRY(base::wrapped("resolve repository root", canonicalDirectory(spec.repository_root)));
  std::vector<RepositoryLockFile> files;
  std::set<std::string> seen;
  for (const auto& rel : spec.repository_lock_files) {
    // Repeats are recognized by the path text as the spec gives it.
    if (!seen.insert(rel).second) return base::fail("repository dependency lock path is repeated");
    const auto path = TRY(lockFilePath(repository, rel));
    struct stat st {};
    // stat follows a final symbolic link, so the test applies to the file it leads to.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::fail("repository dependency lock file is not a regular file");
    }
    // The record keeps the relative path and not the resolved one, so the lock manifest does not
    // depend on where the repository lies on disk.
    files.push_back({.path = rel, .digest = TRY(fileDigest(path, st.st_size)), .size = st.st_size});
  }
  // The order goes into the lock manifest's bytes. Sorting gives a spec listing "b.lock", "a.lock"
  // the same digest as one listing "a.lock", "b.lock".
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// Writes a manifest file below the bundle root, refusing a parent that
// leads out of it.
base::Result<> writeBundleFile(const std::string& root, const std::string& rel, const std::string& bytes) {
  std::string parent = root;
  // A bare name such as "lock.json" has the directory "." and goes straight into the root. For
  // "meta/lock.json" bundlePath resolves "meta", and the last name is joined to the result.
  if (fp::dir(rel) != ".") parent = TRY(bundlePath(root, fp::dir(rel)));
  return writePublicFile(fp::join({parent, fp::base(rel)}), bytes);
}

// Inventories one bundle below the dependency root and writes its two
// manifests; the record is what the runtime manifest lists.
base::Result<DependencyBundle> inventoryBundle(const BuildBundleSpec& spec, const std::string& dependencyRoot) {
  const auto root = TRY(base::wrapped("resolve dependency bundle root", canonicalDirectory(spec.bundle_root)));
  // A bundle must lie strictly below the dependency root, so the root itself is refused. Both
  // sides come from canonicalDirectory, which makes the two paths comparable.
  if (root == dependencyRoot || !within(dependencyRoot, root)) {
    return base::fail("runner environment dependency bundle must lie within the dependency root");
  }
  // These checks and the reading of the lock files come before the first writeBundleFile, so a
  // spec refused by them gets no manifest written into its bundle.
  TRY(checkManifestPaths(spec.lock_manifest_path, spec.bundle_manifest_path));
  TRY(checkBundleShape(root, spec.runtime_families, spec.required_paths, spec.command_environment,
                       spec.workspace_links));
  // Outside the initializer: leaving a half-built aggregate early would leak
  // the members made so far.
  auto repositoryLockFiles = TRY(lockFiles(spec));
  DependencyBundle bundle{
      .schema = std::string(kDependencyBundleSchema),
      .runtime_families = spec.runtime_families,
      .lock_manifest_path = spec.lock_manifest_path,
      .bundle_manifest_path = spec.bundle_manifest_path,
      .root = root,
      .required_paths = spec.required_paths,
      .workspace_links = spec.workspace_links,
      .command_environment = spec.command_environment,
      .repositoryLockFiles = std::move(repositoryLockFiles),
  };
  // The steps depend on each other: lock_manifest_digest is set before bundleManifestBytes sees
  // the record, and bundle_digest is the digest of what that returns, so it can only follow. Each
  // digest is taken from the very bytes written below.
  const auto lockBytes = TRY(canonicalJSON(
      RepositoryLockManifest{.schema = std::string(kRepositoryLockSchema), .lock_files = bundle.repositoryLockFiles}));
  bundle.lock_manifest_digest = digestOf(lockBytes);
  const auto bundleBytes = TRY(bundleManifestBytes(bundle));
  bundle.bundle_digest = digestOf(bundleBytes);
  TRY(writeBundleFile(root, spec.lock_manifest_path, lockBytes));
  TRY(writeBundleFile(root, spec.bundle_manifest_path, bundleBytes));
  return bundle;
}

// std::sort leaves the order of equal keys open, so the manifest's bytes are settled only while
// each lock digest occurs once. buildOnHost refuses a second bundle for a lock, and mergeBundle
// erases the old entry before it adds the new one.
void sortBundles(std::vector<DependencyBundle>& bundles) {
  std::sort(bundles.begin(), bundles.end(),
            [](const auto& a, const auto& b) { return a.lock_manifest_digest < b.lock_manifest_digest; });
}

// The manifest written at its output path, and the result listing it.
base::Result<BuildResult> writeManifest(const Manifest& manifest, const std::string& outputPath) {
  const auto bytes = TRY(canonicalJSON(manifest));
  TRY(writePublicFile(outputPath, bytes));
  BuildResult result{.environment_id = manifest.environment_id,
                     .architecture = manifest.architecture,
                     .agent_runner_image_digest = manifest.agent_runner_image_digest,
                     .runtime_manifest_digest = digestOf(bytes)};
  // The optional is dereferenced without a test, so a caller must have set it, if only to an empty
  // list. Both callers do.
  for (const auto& bundle : *manifest.dependency_bundles) {
    result.dependency_bundles.push_back(
        {.repository_lock_digest = bundle.lock_manifest_digest,
         .dependency_bundle_digest = bundle.bundle_digest,
         .runtime_families = bundle.runtime_families.value_or(std::vector<std::string>{})});
  }
  return result;
}

// The bundles a build spec names: its list, then the top-level one.
std::vector<BuildBundleSpec> bundleSpecs(const BuildSpec& spec) {
  std::vector<BuildBundleSpec> specs = spec.dependency_bundles;
  // One of the two roots is enough to bring in the top-level bundle, so a half-filled one is still
  // processed and not silently dropped.
  if (!spec.repository_root.empty() || !spec.bundle_root.empty()) {
    specs.push_back({.repository_root = spec.repository_root,
                     .repository_lock_files = spec.repository_lock_files,
                     .runtime_families = spec.runtime_families,
                     .bundle_root = spec.bundle_root,
                     .lock_manifest_path = spec.lock_manifest_path,
                     .bundle_manifest_path = spec.bundle_manifest_path,
                     .required_paths = spec.required_paths,
                     .command_environment = spec.command_environment,
                     .workspace_links = spec.workspace_links});
  }
  return specs;
}

// The output path, outside the dependency root when there is one.
base::Result<std::string> outputOutside(const std::string& path, const std::string& dependencyRoot) {
  const auto output = TRY(canonicalOutputPath(path));
  // An empty dependencyRoot means that the build has no bundles and names no root, so there is
  // nothing to keep the output out of.
  if (!dependencyRoot.empty() && within(dependencyRoot, output)) {
    return base::fail("runner environment manifest must be outside the dependency root");
  }
  return output;
}

base::Result<BuildResult> buildOnHost(const base::Context& ctx, const BuildSpec& spec, base::Duration probeTimeout) {
  if (!hostPlatform(spec.operating_system, spec.architecture)) {
    return base::fail("runner environment build platform does not match the builder");
  }
  if (!kDigestPattern.matches(spec.agent_runner_image_digest)) {
    return base::fail("runner environment build Agent Runner digest is invalid");
  }
  const auto timeout = TRY(normalizeProbeTimeout(probeTimeout));
  // An absent toolchain map becomes an empty one, and the manifest below then carries the empty
  // map.
  const auto toolchains = spec.toolchains.value_or(std::map<std::string, Toolchain>{});
  TRY(checkToolchains(ctx, toolchains, timeout));
  const auto specs = bundleSpecs(spec);
  std::string dependencyRoot;
  // The root is needed as soon as there is a bundle, and it is also resolved when the spec names
  // it without bundles. Otherwise it stays empty, which outputOutside takes as no restriction.
  if (!specs.empty() || !spec.dependency_root.empty()) {
    dependencyRoot = TRY(base::wrapped("resolve dependency catalog root", canonicalDirectory(spec.dependency_root)));
  }
  // Settled before the loop, so a refused output path stops the build before any bundle manifest
  // is written.
  const auto output = TRY(outputOutside(spec.runtime_manifest_path, dependencyRoot));
  std::vector<DependencyBundle> bundles;
  std::set<std::string> lockDigests;
  for (const auto& bundleSpec : specs) {
    // inventoryBundle is not given the context, so cancellation is noticed between bundles and not
    // within one.
    TRY(ctx.check());
    bundles.push_back(TRY(inventoryBundle(bundleSpec, dependencyRoot)));
    // The clash is one of content: two repositories in different places collide when their lock
    // files agree in relative path, size and digest. The digest is known only after the inventory,
    // so by then the second bundle's manifests have been written.
    if (!lockDigests.insert(bundles.back().lock_manifest_digest).second) {
      return base::fail("runner environment admits two dependency bundles for one repository lock");
    }
  }
  sortBundles(bundles);
  return writeManifest(Manifest{.schema = std::string(kManifestSchema),
                                .environment_id = spec.environment_id,
                                .operating_system = spec.operating_system,
                                .architecture = spec.architecture,
                                .agent_runner_image_digest = spec.agent_runner_image_digest,
                                .toolchains = toolchains,
                                .dependency_bundles = std::move(bundles)},
                       output);
}

// Only the required names are looked up, so further toolchains in the base do no harm and an empty
// map passes. The version must be equal as it stands: a required "1.2" is not met by "1.2.0".
base::Result<> checkRequiredToolchains(const Manifest& baseManifest,
                                       const std::map<std::string, std::string>& required) {
  const auto provided = baseManifest.toolchains.value_or(std::map<std::string, Toolchain>{});
  for (const auto& [name, version] : required) {
    auto it = provided.find(name);
    if (it == provided.end() || it->second.version != version) {
      return base::fail(
          base::sprintf("runner environment base toolchain %s does not provide version %s", name, version));
    }
  }
  return {};
}

// The base's bundles with the new one in place of any for the same lock,
// unless the base already holds identical bytes elsewhere (reused).
std::vector<DependencyBundle> mergeBundle(const VerifiedManifest& baseEnvironment, DependencyBundle bundle,
                                          bool& reused) {
  auto bundles = baseEnvironment.manifest().dependency_bundles.value_or(std::vector<DependencyBundle>{});
  const auto existing = baseEnvironment.Bundle(bundle.lock_manifest_digest);
  // Say the base holds this lock with the same bundle digest at /deps/a and the new bundle lies at
  // /deps/b: reused is true and the base's record stays. With the same root, or another bundle
  // digest, the new record takes the old one's place. A lock the base lacks gives false, and the
  // bundle is added.
  reused = existing && existing->bundle_digest == bundle.bundle_digest && existing->root != bundle.root;
  if (reused) return bundles;
  std::erase_if(bundles, [&](const auto& b) { return b.lock_manifest_digest == bundle.lock_manifest_digest; });
  bundles.push_back(std::move(bundle));
  sortBundles(bundles);
  return bundles;
}

base::Result<BuildResult> extendOnHost(const base::Context& ctx, const ExtendSpec& spec,
                                       const VerifiedManifest& baseEnvironment, const std::string& dependencyRoot,
                                       const std::string& output) {
  // Comes before the inventory, so a base without the required toolchains is refused before the
  // new bundle is written to.
  TRY(checkRequiredToolchains(baseEnvironment.manifest(), spec.required_toolchains));
  TRY(ctx.check());
  auto bundle = TRY(inventoryBundle(spec.dependency_bundle, dependencyRoot));
  // The digests are copied out now because the bundle is moved into mergeBundle below and must not
  // be read after that.
  BuildResult summary{.repository_lock_digest = bundle.lock_manifest_digest,
                      .dependency_bundle_digest = bundle.bundle_digest,
                      .runtime_families = spec.dependency_bundle.runtime_families};
  // Only environment_id and the bundle list change; platform, toolchains and image digest are
  // carried over from the base.
  Manifest manifest = baseEnvironment.manifest();
  manifest.environment_id = spec.environment_id;
  // mergeBundle sets the flag through its reference. The digests in summary hold in either case,
  // since reuse requires both to be equal.
  manifest.dependency_bundles = mergeBundle(baseEnvironment, std::move(bundle), summary.reused_dependency_bundle);
  auto result = TRY(writeManifest(manifest, output));
  // writeManifest fills in what the manifest itself tells, with the full bundle list. The base's
  // digest and the fields about this one bundle are known only here.
  result.base_runtime_manifest_digest = baseEnvironment.ManifestDigest();
  result.repository_lock_digest = summary.repository_lock_digest;
  result.dependency_bundle_digest = summary.dependency_bundle_digest;
  result.reused_dependency_bundle = summary.reused_dependency_bundle;
  result.runtime_families = summary.runtime_families;
  return result;
}

}  // namespace

base::Result<BuildResult> BuildWithOptions(const base::Context& ctx, const BuildSpec& spec,
                                           base::Duration probeTimeout) {
  if (spec.schema != kBuildSpecSchema) return base::fail("runner environment build schema is unsupported");
  if (!kEnvironmentIDPattern.matches(spec.environment_id)) {
    return base::fail("runner environment build environment_id is unsafe");
  }
#if defined(__linux__)
  // The schema and environment_id are checked on every platform, so a bad spec gets the same error
  // everywhere. Only a Linux build of the program goes further.
  return buildOnHost(ctx, spec, probeTimeout);
#else
  return base::fail("runner environment build operating system is unsupported");
#endif
}

base::Result<BuildResult> ExtendWithOptions(const base::Context& ctx, const ExtendSpec& spec,
                                            base::Duration probeTimeout) {
  if (spec.schema != kExtendSpecSchema) return base::fail("runner environment extend schema is unsupported");
  if (!kEnvironmentIDPattern.matches(spec.environment_id)) {
    return base::fail("runner environment extend environment_id is unsafe");
  }
  if (!kDigestPattern.matches(spec.base_runtime_manifest_digest)) {
    return base::fail("runner environment extend base manifest digest is invalid");
  }
  if (!kDigestPattern.matches(spec.agent_runner_image_digest)) {
    return base::fail("runner environment extend Agent Runner digest is invalid");
  }
  const auto timeout = TRY(normalizeProbeTimeout(probeTimeout));
  const auto dependencyRoot =
      TRY(base::wrapped("resolve dependency catalog root", canonicalDirectory(spec.dependency_root)));
  // Checked before the base is loaded, so a misplaced output path is refused without the cost of
  // verification.
  const auto output = TRY(outputOutside(spec.runtime_manifest_path, dependencyRoot));
  // The new manifest takes its image digest from the base, so the spec's digest serves only as the
  // value handed to this verification. The bundle root is the same directory that the new bundle
  // must lie in.
  const auto baseEnvironment = TRY(base::wrapped(
      "verify base runner environment", LoadAndVerify(ctx, spec.base_manifest_path,
                                                      {.agentRunnerImageDigest = spec.agent_runner_image_digest,
                                                       .bundleRoot = dependencyRoot,
                                                       .probeTimeout = timeout})));
  // Ties the extension to one particular base: a manifest that verifies but has another digest
  // than the spec names is still refused.
  if (baseEnvironment.ManifestDigest() != spec.base_runtime_manifest_digest) {
    return base::fail("runner environment base manifest digest does not match");
  }
  const auto& baseManifest = baseEnvironment.manifest();
  // The platform is taken from the base manifest, so it can be compared with the builder only
  // after loading.
  if (!hostPlatform(baseManifest.operating_system, baseManifest.architecture)) {
    return base::fail("runner environment base platform does not match the builder");
  }
  return extendOnHost(ctx, spec, baseEnvironment, dependencyRoot, output);
}

}  // namespace runnerenvironment
