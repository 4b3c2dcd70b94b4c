/*
 * Checks a decoded manifest against the machine it runs on and yields a VerifiedManifest only when
 * all steps pass. verifyOnHost compares platform and image digest first, then runs the toolchain
 * probes one after another, then reads the bundles from disk; the first failure ends the run. A
 * toolchain is judged by the version its own program prints. A bundle is tied to its record by
 * digests and gains the lock file list read from its lock manifest. The bundles are keyed by lock
 * manifest digest, the key VerifyRepositoryLock looks up later.
 */
#include "runnerenvironment/verify.h"

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "runnerenvironment/documents.h"
#include "runnerenvironment/inventory.h"
#include "runnerenvironment/paths.h"
#include "version/version.h"

namespace runnerenvironment {
namespace {

namespace fp = base::filepath;

// 65536 bytes, for stdout and stderr together, since the probe merges them.
constexpr size_t kMaxProbeOutputBytes = 64 << 10;
// Toolchain images install below /usr/local; a probe such as pnpm finds its
// interpreter through this search path.
constexpr const char* kProbePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A version stands alone in the output: "v20.11.1", "go1.22.1 linux/amd64"
// and "Python 3.12.2" name theirs; "1.22.10" does not name "1.22.1".
bool namesVersion(std::string_view output, std::string_view version) {
  auto versionChar = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  for (size_t at = output.find(version); at != std::string_view::npos; at = output.find(version, at + 1)) {
    const size_t end = at + version.size();
    if ((at == 0 || !versionChar(output[at - 1])) && (end == output.size() || !versionChar(output[end]))) return true;
  }
  return false;
}

base::Result<RepositoryLockManifest> readLockManifest(const DependencyBundle& bundle) {
  const std::string path = fp::join({bundle.root, bundle.lock_manifest_path});
  auto bytes = readDocumentNoFollow(path, kMaxDocumentBytes);
  // The digest is compared before decoding, so only the recorded bytes reach the parser.
  if (!bytes || digestOf(*bytes) != bundle.lock_manifest_digest) {
    return base::fail("runner environment repository lock manifest does not match its digest");
  }
  auto lock = decodeSingleDocument<RepositoryLockManifest>(*bytes, "decode repository lock manifest");
  // When decoding failed, valid is false and the loop condition stops before lock is dereferenced.
  bool valid = lock && lock->schema == kRepositoryLockSchema;
  for (size_t i = 0; valid && i < lock->lock_files.size(); ++i) {
    const auto& file = lock->lock_files[i];
    // Paths must be strictly ascending, which also rules out duplicates: "a" followed by "a" fails
    // because "a" < "a" is false. An empty list passes here, but VerifyRepositoryLock refuses such
    // a bundle later.
    valid = safeRepositoryRelative(file.path) && kDigestPattern.matches(file.digest) && file.size >= 0 &&
            (i == 0 || lock->lock_files[i - 1].path < file.path);
  }
  if (!valid) return base::fail("runner environment repository lock manifest is invalid");
  return *std::move(lock);
}

base::Result<> checkBundleManifest(const DependencyBundle& bundle) {
  const std::string path = fp::join({bundle.root, bundle.bundle_manifest_path});
  auto bytes = readDocumentNoFollow(path, kMaxBundleManifestBytes);
  if (!bytes || digestOf(*bytes) != bundle.bundle_digest) {
    return base::fail("runner environment dependency bundle manifest does not match its digest");
  }
  auto expected = TRY(bundleManifestBytes(bundle));
  // The digest shows that the file is the recorded one; this comparison shows that it agrees with
  // what bundleManifestBytes yields for the bundle. It is byte for byte, so a difference in
  // formatting alone fails as well.
  if (expected != *bytes) return base::fail("runner environment dependency bundle does not match its manifest");
  return {};
}

// The bundle as admitted: its own root under the bundle root, its two
// manifests matching their digests, and its bytes matching its inventory.
base::Result<DependencyBundle> verifyBundle(const std::string& bundleRoot, DependencyBundle bundle) {
  if (bundle.schema != kDependencyBundleSchema) {
    return base::fail("runner environment dependency bundle schema is unsupported");
  }
  if (!kDigestPattern.matches(bundle.lock_manifest_digest) || !kDigestPattern.matches(bundle.bundle_digest)) {
    return base::fail("runner environment dependency bundle digest is invalid");
  }
  auto root = canonicalDirectory(bundle.root);
  // The recorded root must equal its resolved form, so a root reached through a link is refused.
  // The bundle root itself needs its own test, because within accepts equal paths.
  if (!root || *root != bundle.root || *root == bundleRoot || !within(bundleRoot, *root)) {
    return base::fail("runner environment dependency bundle root is outside the bundle root");
  }
  TRY(checkManifestPaths(bundle.lock_manifest_path, bundle.bundle_manifest_path));
  // Absent lists are checked as empty ones.
  TRY(checkBundleShape(bundle.root, bundle.runtime_families.value_or(std::vector<std::string>{}),
                       bundle.required_paths.value_or(std::vector<std::string>{}), bundle.command_environment,
                       bundle.workspace_links));
  auto lock = TRY(readLockManifest(bundle));
  TRY(checkBundleManifest(bundle));
  // Replaces whatever the record held with the entries whose digest and form were just checked;
  // bundle is taken by value so that it can be completed here.
  bundle.repositoryLockFiles = std::move(lock.lock_files);
  return bundle;
}

}  // namespace

base::Result<> probeToolchain(const base::Context& ctx, const std::string& name, const Toolchain& toolchain,
                              base::Duration timeout) {
  const std::string what = "runner environment toolchain " + name;
  const auto& argv = toolchain.probe_argv;
  // The program is named by an absolute clean path, so neither the working directory nor PATH
  // decides which one runs.
  if (!argv || argv->empty() || !fp::isAbs((*argv)[0]) || fp::clean((*argv)[0]) != (*argv)[0]) {
    return base::fail(what + " probe is invalid");
  }
  const auto probeCtx = base::Context::withTimeout(ctx, timeout);
  // The trusted program alone: no shell, no search path, a fixed environment.
  auto result = TRY(base::wrapped(what + " probe failed",
                                  base::runProcess(probeCtx, {.argv = *argv,
                                                              .dir = "/",
                                                              .env = std::vector<std::string>{kProbePath, "LC_ALL=C"},
                                                              .stdoutLimit = kMaxProbeOutputBytes,
                                                              .stderrMode = base::StderrMode::MergeIntoStdout})));
  // Tested before the exit status, so that a probe that ran out of time is reported as such and
  // not as a failed exit.
  if (result.timedOut) return base::fail(what + " probe timed out");
  TRY(base::wrapped(what + " probe failed", base::checkExit(result)));
  // With stderr merged in, a version printed there counts as well.
  if (!namesVersion(result.stdoutData, toolchain.version)) {
    return base::fail(what + " does not report version " + toolchain.version);
  }
  return {};
}

base::Result<> checkToolchains(const base::Context& ctx, const std::map<std::string, Toolchain>& toolchains,
                               base::Duration timeout) {
  // Runs in name order, so the first failing name in that order is the one reported. The timeout
  // applies to each probe separately, not to the whole loop. Name and version are matched against
  // their patterns before they appear in a message.
  for (const auto& [name, toolchain] : toolchains) {
    if (!kNamePattern.matches(name)) return base::fail("runner environment toolchain name is invalid");
    if (!kValuePattern.matches(toolchain.version)) {
      return base::fail("runner environment toolchain " + name + " version is invalid");
    }
    TRY(probeToolchain(ctx, name, toolchain, timeout));
  }
  return {};
}

base::Result<VerifiedManifest> verifyOnHost(const base::Context& ctx, const VerifyOptions& options,
                                            const Manifest& manifest) {
  if (manifest.operating_system != version::osName() || manifest.architecture != version::archName()) {
    return base::fail("runner environment platform does not match this host");
  }
  if (!kDigestPattern.matches(options.agentRunnerImageDigest)) {
    return base::fail("runner environment Agent Runner image digest is invalid");
  }
  if (manifest.agent_runner_image_digest != options.agentRunnerImageDigest) {
    return base::fail("runner environment Agent Runner image digest does not match");
  }
  const auto timeout = TRY(normalizeProbeTimeout(options.probeTimeout));
  const auto bundleRoot = TRY(base::wrapped("resolve dependency bundle root", canonicalDirectory(options.bundleRoot)));
  TRY(checkToolchains(ctx, manifest.toolchains.value_or(std::map<std::string, Toolchain>{}), timeout));
  std::map<std::string, DependencyBundle> bundles;
  for (const auto& recorded : manifest.dependency_bundles.value_or(std::vector<DependencyBundle>{})) {
    // Verifying a bundle reads files, so a cancelled context is noticed between bundles and not
    // only by the probes.
    TRY(ctx.check());
    auto bundle = TRY(verifyBundle(bundleRoot, recorded));
    // The key is copied out first, so that it does not refer into the bundle being moved from in
    // the same call.
    const std::string digest = bundle.lock_manifest_digest;
    // emplace leaves an existing entry untouched and reports false. Two bundles for one lock
    // digest would make the later lookup ambiguous, so the manifest is refused instead of keeping
    // the first.
    if (!bundles.emplace(digest, std::move(bundle)).second) {
      return base::fail("runner environment admits two dependency bundles for one repository lock");
    }
  }
  return VerifiedManifest(manifest, std::move(bundles));
}

}  // namespace runnerenvironment
