// Materializing one build: the base identity, the plan, the private assets
// and the two `buildctl` runs that must produce the same identity.
#include "runner/environmentbuild/materializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/pattern.h"
#include "base/strings.h"
#include "base/tree.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/templates.h"
#include "runner/repositories/git_command.h"
#include "runnerenvironment/manifest.h"
#include "runnerprotocol/canonical.h"

namespace runner::environmentbuild {
namespace {

using runnerprotocol::EnvironmentBuild;

inline constinit const base::Pattern kImageDigestPattern{"^sha256:[0-9a-f]{64}$"};

constexpr size_t kMetadataLimit = 1 << 20;
constexpr size_t kManifestLimit = 1 << 20;
constexpr size_t kBundleManifestLimit = 64 << 20;
constexpr std::string_view kDependencyRoot = "/opt/talvendo/dependencies";
constexpr std::string_view kManifestPath = "/opt/talvendo/environment/manifest.json";

// A missing map and a missing name both give an empty string, which buildPlan then looks up like
// any other version.
std::string toolchain(const EnvironmentBuild& build, const std::string& name) {
  if (!build.toolchains) return "";
  auto it = build.toolchains->find(name);
  return it == build.toolchains->end() ? "" : it->second;
}

size_t toolchainCount(const EnvironmentBuild& build) { return build.toolchains ? build.toolchains->size() : 0; }

// The pointer refers into the catalog, so it is valid only while that entry exists. The callers
// here look into the builder configuration, which they do not change while they use the result.
const std::string* lookup(const StringMap& catalog, const std::string& key) {
  auto it = catalog.find(key);
  return it == catalog.end() ? nullptr : &it->second;
}

// For "name@sha256:ab" this gives "sha256:ab". Without an '@', find returns npos, npos + 1 wraps
// to 0 and the whole reference comes back.
std::string digestOf(const std::string& reference) { return reference.substr(reference.find('@') + 1); }

// The bundle of a supported (family, kind) pair, or empty.
std::string bundleName(const EnvironmentBuild& build) {
  const std::string& kind = build.specification.dependency_kind;
  if (build.runtime_family == "node" && kind == "pnpm") return "repository-pnpm";
  if (build.runtime_family == "go" && kind == "go-mod") return "repository-go-mod";
  if (build.runtime_family == "python" && kind == "python-uv") return "repository-python-uv";
  return "";
}

base::Error unsupportedProfile() {
  return newDiagnostic("dependency_resolution_failed",
                       "repository dependency profile is not supported by this environment builder");
}

// These settings become command_environment in the extend record. They turn off downloads by the
// package tools and, where a cache directory is set, keep it under /tmp or inside the bundle. Any
// name other than the first two gets the Python set, so the caller must rule out an empty bundle
// name first, as environmentExtendSpec does.
StringMap commandEnvironment(const std::string& bundle) {
  if (bundle == "repository-pnpm") {
    return {{"CI", "true"},
            {"NPM_CONFIG_AUDIT", "false"},
            {"NPM_CONFIG_CACHE", "/tmp/talvendo-npm-cache"},
            {"NPM_CONFIG_FUND", "false"},
            {"NPM_CONFIG_OFFLINE", "true"},
            {"pnpm_config_verify_deps_before_run", "false"}};
  }
  if (bundle == "repository-go-mod") {
    // With GOPROXY off the go command cannot download a module, so GOMODCACHE has to point at the
    // modules stored in the bundle. GOTOOLCHAIN=local likewise stops it from fetching another Go
    // version.
    return {{"CGO_ENABLED", "0"},
            {"GOCACHE", "/tmp/talvendo-go-build"},
            {"GOENV", "off"},
            {"GOFLAGS", "-buildvcs=false"},
            {"GOMODCACHE", "/opt/talvendo/dependencies/repository-go-mod/go/pkg/mod"},
            {"GOPROXY", "off"},
            {"GOSUMDB", "off"},
            {"GOTOOLCHAIN", "local"}};
  }
  // The virtual environment's bin directory stands first in PATH, so its python is found before
  // the one of the system.
  return {{"CI", "true"},
          {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
          {"PIP_NO_INDEX", "1"},
          {"PYTHONDONTWRITEBYTECODE", "1"},
          {"PYTHONUNBUFFERED", "1"},
          {"UV_CACHE_DIR", "/tmp/talvendo-uv-cache"},
          {"UV_FROZEN", "1"},
          {"UV_NO_SYNC", "1"},
          {"UV_OFFLINE", "1"},
          {"UV_PYTHON_DOWNLOADS", "never"},
          {"VIRTUAL_ENV", "/opt/talvendo/dependencies/repository-python-uv/.venv"},
          {"PATH", "/opt/talvendo/dependencies/repository-python-uv/.venv/bin:/usr/local/bin:/usr/bin:/bin"}};
}

// The lstat of path must show a regular file of 1 to limit bytes.
base::Result<std::string> readBoundedRegular(const std::string& path, size_t limit) {
  struct stat st {};
  // lstat does not follow a link in the last component, so an output that is a symbolic link is
  // refused. The test for a size below 1 precedes the cast, because a negative value would turn
  // into a huge unsigned one.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<size_t>(st.st_size) > limit) {
    return base::fail("bounded regular file is unavailable");
  }
  return base::readFileBounded(path, limit);
}

// Hashes the raw bytes, so two runs agree only if the file is identical byte for byte, including
// key order and white space in its JSON.
base::Result<std::string> exactFileDigest(const std::string& path, size_t limit) {
  const std::string bytes = TRY(readBoundedRegular(path, limit));
  return "sha256:" + runnerprotocol::sha256Hex(bytes);
}

// Takes the digest from the file that buildctl wrote for --metadata-file. A missing key or a value
// of another form is an error, because this digest becomes part of the identity that is compared
// between the runs.
base::Result<std::string> buildctlImageDigest(const std::string& metadataPath) {
  const std::string bytes = TRY(readBoundedRegular(metadataPath, kMetadataLimit));
  const auto value = TRY(base::json::parse(bytes));
  if (!value.is_object()) return base::fail("BuildKit returned no immutable image digest");
  auto it = value.find("containerimage.digest");
  if (it == value.end() || !it->is_string() || !kImageDigestPattern.matches(it->get<std::string>())) {
    return base::fail("BuildKit returned no immutable image digest");
  }
  return it->get<std::string>();
}

// mkdir with mode 0700 below the private root; an existing directory is
// accepted.
base::Result<> privateDir(const std::string& path) {
  TRY(base::makePrivateDir(path));
  return {};
}

// The source tree's `wheels` directory, created without following a link
// planted in the source: the source directory is opened O_NOFOLLOW and the
// entry is checked with lstat semantics after creation.
base::Result<> createWheelsDirectory(const std::string& sourcePath) {
  // O_NOFOLLOW guards only the last component of the path. The two calls below work relative to
  // this descriptor, so they stay on the directory opened here even if the path is renamed
  // meanwhile.
  base::UniqueFd dir(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return base::fail(base::pathError("open", sourcePath, errno));
  // EEXIST is accepted so that a source tree that already has the directory still works. A file or
  // a link of that name gives EEXIST as well, which is why the type is checked next.
  if (::mkdirat(dir.get(), "wheels", 0700) != 0 && errno != EEXIST) {
    return base::fail(base::pathError("mkdir", sourcePath + "/wheels", errno));
  }
  struct stat st {};
  if (::fstatat(dir.get(), "wheels", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail("wheels is not a directory of the source tree");
  }
  return {};
}

// One path of a bundle manifest, with the fields that describeBundleEntryDrift needs to tell
// whether the two runs stored the same thing there.
struct BundleEntry {
  std::string path;
  std::string kind;
  std::string digest;
  int64_t size = 0;
  uint32_t mode = 0;
  std::string link_target;
  static constexpr auto kFields = std::make_tuple(
      base::json::field("path", &BundleEntry::path), base::json::field("kind", &BundleEntry::kind),
      base::json::field("digest", &BundleEntry::digest), base::json::field("size", &BundleEntry::size),
      base::json::field("mode", &BundleEntry::mode), base::json::field("link_target", &BundleEntry::link_target));
};

struct BundleManifestEntries {
  std::vector<BundleEntry> entries;
  static constexpr auto kFields = std::make_tuple(base::json::field("entries", &BundleManifestEntries::entries));
};

// Folds the fields of each entry into one string under its path, so that runs can be compared by
// lookup and string equality. Kind k, digest d, size 12, mode 0644 and no link target give
// "k|d|12|420|", with the mode in decimal. If a path is listed twice, the last entry wins.
base::Result<std::map<std::string, std::string>> readBundleEntries(const std::string& runDir) {
  // Sets no limit of its own: when MaterializeEnvironment asks for the drift, buildOnce has
  // already held both manifests to kBundleManifestLimit.
  const std::string bytes = TRY(base::readFileBounded(
      base::filepath::join({runDir, "evidence", "bundle-manifest.json"}), std::numeric_limits<size_t>::max()));
  const auto manifest = TRY(base::json::decodeLenient<BundleManifestEntries>(bytes));
  std::map<std::string, std::string> out;
  for (const auto& e : manifest.entries) {
    out[e.path] =
        e.kind + "|" + e.digest + "|" + std::to_string(e.size) + "|" + std::to_string(e.mode) + "|" + e.link_target;
  }
  return out;
}

}  // namespace

// Makes an image tag that differs by attempt and by run. The UUID is lower-cased, each stretch of
// other characters becomes one '-', and separators are cut from both ends. For example "{AB 12}"
// turns into "-ab-12-" and then "ab-12", so attempt 3, run 1 gives
// "environment-ab-12-attempt-3-run-1".
std::string environmentBuildTag(const EnvironmentBuild& build, int run) {
  std::string cleaned;
  bool pending = false;
  for (const char c : base::toLowerASCII(build.environment_build_uuid)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    // pending records that the last character was already replaced, so "a##b" becomes "a-b". A '-'
    // in the input counts as allowed and is copied, so "a#-b" becomes "a--b".
    if (!allowed) {
      if (!pending) cleaned += '-';
      pending = true;
      continue;
    }
    pending = false;
    cleaned += c;
  }
  const size_t first = cleaned.find_first_not_of("-._");
  cleaned = first == std::string::npos ? "" : cleaned.substr(first, cleaned.find_last_not_of("-._") - first + 1);
  // Registries accept tags of up to 128 characters. The fixed parts take 12 + 9 + 5, so with 80
  // here the tag has 106 and leaves 22 for the two numbers.
  if (cleaned.size() > 80) cleaned.resize(80);
  return "environment-" + cleaned + "-attempt-" + std::to_string(build.attempt_count) + "-run-" + std::to_string(run);
}

// Derives the diagnostic code from the error text, since buildctl's failure reaches this code only
// as an error. The lists are tried in order and the first phrase found decides: a text with both
// "failed to push" and "connection refused" gives registry_unavailable, because that list precedes
// the builder's.
std::string classifyBuildctlFailure(const base::Error& err) {
  // Phrases must be in lower case, because the text is lower-cased before the search and a capital
  // letter would never match.
  static const std::vector<std::pair<std::string, std::vector<std::string_view>>> kLists = {
      {"build_failed", {"did not complete successfully", "failed to compute cache key", "process \"/bin/sh -c"}},
      {"registry_unavailable",
       {"failed to push", "unauthorized", "authentication required", "denied: ", "manifest unknown", "blob unknown",
        "unexpected status"}},
      {"builder_unavailable",
       {"transport is closing", "error reading from server", "code = unavailable", "failed to dial",
        "connection refused", "connection reset by peer", "broken pipe", "unexpected eof"}},
  };
  const std::string text = base::toLowerUnicode(err.text());
  for (const auto& [code, phrases] : kLists) {
    for (std::string_view phrase : phrases) {
      if (text.find(phrase) != std::string::npos) return code;
    }
  }
  // Unknown text must not end up as build_failed, the code that blocks a build for good, so the
  // fallback is one that blames the registry.
  return "registry_unavailable";
}

// Lists the paths on which the two runs' bundle manifests disagree, as detail for the mismatch
// diagnostic. A manifest that cannot be read gives "unavailable" instead of an error, so the
// mismatch itself is still reported.
std::string describeBundleEntryDrift(const std::string& assets) {
  auto first = readBundleEntries(base::filepath::join({assets, "run-1"}));
  auto second = readBundleEntries(base::filepath::join({assets, "run-2"}));
  if (!first || !second) return "unavailable";
  std::vector<std::string> items;
  for (const auto& [path, summary] : *first) {
    auto other = second->find(path);
    if (other == second->end()) {
      items.push_back("only-in-run-1 " + path);
    } else if (other->second != summary) {
      items.push_back("differs " + path);
    }
  }
  // Paths present in both runs were compared above, so this pass adds just those that run 1 lacks.
  for (const auto& [path, summary] : *second) {
    if (!first->contains(path)) items.push_back("only-in-run-2 " + path);
  }
  if (items.empty()) return "no bundle entry differs (the drift is outside the bundle)";
  // Sorting by the whole text puts "differs" ahead of "only-in-run-1" and "only-in-run-2", so
  // changed entries take the 12 places first. With 15 items the text starts "15 differing, first
  // 12: ".
  std::sort(items.begin(), items.end());
  const size_t kept = std::min<size_t>(items.size(), 12);
  std::string text = std::to_string(items.size()) + " differing, first " + std::to_string(kept) + ": ";
  for (size_t i = 0; i < kept; ++i) text += (i == 0 ? "" : ", ") + items[i];
  return text;
}

// Picks the Dockerfile template, the toolchain digests and the build arguments for the bundle.
// Images come from the configured catalogs, looked up by the requested version, and a version
// without an entry fails. The number of toolchains must match exactly, so that an extra one is
// refused instead of being left out of the plan unnoticed.
base::Result<EnvironmentBuildPlan> buildPlan(const EnvironmentBuilderConfig& config, const EnvironmentBuild& build) {
  const std::string bundle = bundleName(build);
  if (bundle == "repository-pnpm") {
    const std::string node = toolchain(build, "node");
    const std::string pnpm = toolchain(build, "pnpm");
    const std::string* image = lookup(config.node_toolchain_images, node);
    if (image == nullptr) return base::fail(buildFailed("requested Node toolchain is not in the trusted catalog"));
    const std::string* spec = lookup(config.pnpm_specs, pnpm);
    if (spec == nullptr || toolchainCount(build) != 2) {
      return base::fail(buildFailed("requested pnpm toolchain is not in the trusted catalog"));
    }
    // node and pnpm are both recorded with the digest of the one toolchain image; the pnpm catalog
    // supplies a package spec, not an image.
    return EnvironmentBuildPlan{
        nodePnpmTemplate(),
        {{"node", digestOf(*image)}, {"pnpm", digestOf(*image)}},
        {"NODE_TOOLCHAIN_IMAGE=" + *image, "NODE_VERSION=" + node, "PNPM_VERSION=" + pnpm, "PNPM_SPEC=" + *spec}};
  }
  if (bundle == "repository-go-mod") {
    const std::string go = toolchain(build, "go");
    const std::string* image = lookup(config.go_toolchain_images, go);
    if (image == nullptr || toolchainCount(build) != 1) {
      return base::fail(buildFailed("requested Go toolchain is not in the trusted catalog"));
    }
    return EnvironmentBuildPlan{
        goModulesTemplate(), {{"go", digestOf(*image)}}, {"GO_TOOLCHAIN_IMAGE=" + *image, "GO_VERSION=" + go}};
  }
  if (bundle == "repository-python-uv") {
    const std::string python = toolchain(build, "python");
    const std::string uv = toolchain(build, "uv");
    const std::string* image = lookup(config.python_toolchain_images, python);
    // uv has no catalog here, so its version is only required not to be blank; the image is chosen
    // by the Python version alone.
    if (image == nullptr || toolchainCount(build) != 2 || base::trimSpace(uv).empty()) {
      return base::fail(buildFailed("requested Python toolchain is not in the trusted catalog"));
    }
    return EnvironmentBuildPlan{pythonUvTemplate(),
                                {{"python", digestOf(*image)}, {"uv", digestOf(*image)}},
                                {"PYTHON_TOOLCHAIN_IMAGE=" + *image, "PYTHON_VERSION=" + python, "UV_VERSION=" + uv}};
  }
  return base::fail(unsupportedProfile());
}

// Produces the JSON that is written to extend.json in the build's assets. Lock files and required
// paths are sorted, so the order in which the request lists them does not change the output.
// Workspace links keep the order of the request.
base::Result<std::string> environmentExtendSpec(const EnvironmentBuild& build) {
  const std::string bundle = bundleName(build);
  if (bundle.empty()) return base::fail(unsupportedProfile());
  const std::string bundleRoot = std::string(kDependencyRoot) + "/" + bundle;
  const auto& spec = build.specification;
  std::vector<std::string> lockFiles = spec.lock_files.value_or(std::vector<std::string>{});
  std::sort(lockFiles.begin(), lockFiles.end());
  std::vector<std::string> required = spec.required_paths.value_or(std::vector<std::string>{});
  // Each lock file is also a required path below repository/, so the caller need not list it
  // twice. Only this copy is cleaned; repository_lock_files keeps the text as given. A path that
  // appears in both lists stays in the result twice.
  for (const auto& lock : lockFiles) required.push_back(base::slashpath::clean("repository/" + lock));
  std::sort(required.begin(), required.end());
  std::vector<runnerenvironment::WorkspaceLink> links;
  for (const auto& link : spec.workspace_links.value_or(std::vector<runnerprotocol::EnvironmentBuildWorkspaceLink>{})) {
    links.push_back({.path = link.path, .target = link.target, .mode = link.mode});
  }
  // Written in the record's own key order, as `runner environment extend`
  // declares it.
  const runnerenvironment::ExtendSpec extend{.schema = "talvendo.runner-environment-extend.v1",
                                             .environment_id = build.environment_id,
                                             .base_manifest_path = std::string(kManifestPath),
                                             .base_runtime_manifest_digest = build.base_runtime_manifest_digest,
                                             .agent_runner_image_digest = build.agent_runner_digest,
                                             .dependency_root = std::string(kDependencyRoot),
                                             .runtime_manifest_path = std::string(kManifestPath),
                                             .required_toolchains = build.toolchains.value_or(StringMap{}),
                                             .dependency_bundle = {.repository_root = bundleRoot + "/repository",
                                                                   .repository_lock_files = lockFiles,
                                                                   .runtime_families = {build.runtime_family},
                                                                   .bundle_root = bundleRoot,
                                                                   .lock_manifest_path = "repository-lock.json",
                                                                   .bundle_manifest_path = "bundle-manifest.json",
                                                                   .required_paths = required,
                                                                   .command_environment = commandEnvironment(bundle),
                                                                   .workspace_links = std::move(links)}};
  return base::json::encode(base::json::toValue(extend));
}

// A null time source is replaced by the real clock, so time_ does not depend on the caller passing
// one.
BuildctlEnvironmentMaterializer::BuildctlEnvironmentMaterializer(EnvironmentBuilderConfig config,
                                                                 std::shared_ptr<EnvironmentCommandRunner> command,
                                                                 std::shared_ptr<EnvironmentKubernetesAPI> kubernetes,
                                                                 std::shared_ptr<const base::TimeSource> time)
    : config_(std::move(config)),
      command_(std::move(command)),
      kubernetes_(std::move(kubernetes)),
      time_(time ? std::move(time) : base::realTime()) {}

// Holds what the image call and the evidence call of one run have in common; buildOnce appends the
// target and the output. Both calls need the same inputs, or the exported manifests would describe
// something other than the pushed image.
std::vector<std::string> BuildctlEnvironmentMaterializer::commonArgs(const std::string& sourcePath,
                                                                     const std::string& assets,
                                                                     const std::string& baseImage,
                                                                     const EnvironmentBuild& build,
                                                                     const EnvironmentBuildPlan& plan, int run) const {
  std::vector<std::string> args = {"--addr", config_.buildkit_address};
  if (config_.buildkit_address.starts_with("tcp://")) {
    args.insert(args.end(), {"--tlscacert", config_.buildkit_tls_ca_cert_path, "--tlscert",
                             config_.buildkit_tls_cert_path, "--tlskey", config_.buildkit_tls_key_path});
  }
  // The assets directory serves as both the build context and the Dockerfile's directory. The
  // source tree is handed over as a separate context named "repository", so it need not be copied
  // into the assets.
  args.insert(args.end(), {"build", "--frontend", "dockerfile.v0", "--local", "context=" + assets, "--local",
                           "dockerfile=" + assets, "--local", "repository=" + sourcePath, "--opt",
                           "filename=Dockerfile.environment", "--opt", "context:repository=local:repository"});
  // The nonce is "run-1" or "run-2", so a step that uses it cannot be taken from the other run's
  // cache. SOURCE_DATE_EPOCH is the same for both runs, so that timestamps derived from it do not
  // make them differ.
  const std::string buildArgs[] = {"BASE_RUNNER_IMAGE=" + baseImage,
                                   "BASE_RUNNER_IMAGE_DIGEST=" + build.base_image_digest,
                                   "BASE_RUNTIME_MANIFEST_DIGEST=" + build.base_runtime_manifest_digest,
                                   "AGENT_RUNNER_IMAGE_DIGEST=" + build.agent_runner_digest,
                                   "PROFILE_ENVIRONMENT_ID=" + build.environment_id,
                                   "PROFILE_BUILD_NONCE=run-" + std::to_string(run),
                                   "SOURCE_DATE_EPOCH=0"};
  for (const auto& arg : buildArgs) args.insert(args.end(), {"--opt", "build-arg:" + arg});
  for (const auto& arg : plan.BuildArgs) args.insert(args.end(), {"--opt", "build-arg:" + arg});
  return args;
}

// Calls buildctl twice, first to push the image and then to export the manifests to the run
// directory, and returns the four digests. The tag goes out through reference and not in the
// result: it contains the run number, so as part of the identity it would make each pair of runs
// differ.
base::Result<EnvironmentBuildRun> BuildctlEnvironmentMaterializer::buildOnce(
    const base::Context& ctx, const std::string& sourcePath, const std::string& assets, const std::string& baseImage,
    const EnvironmentBuild& build, const EnvironmentBuildPlan& plan, int run, std::string& reference) {
  reference = config_.output_repository + ":" + environmentBuildTag(build, run);
  const std::string runDir = base::filepath::join({assets, "run-" + std::to_string(run)});
  if (auto made = privateDir(runDir); !made) {
    return base::fail(buildFailed("environment build run path is unavailable", made.error()));
  }
  const std::string metadata = base::filepath::join({runDir, "metadata.json"});
  auto imageArgs = commonArgs(sourcePath, assets, baseImage, build, plan, run);
  // rewrite-timestamp applies SOURCE_DATE_EPOCH to the files inside the layers; otherwise their
  // build times could change the image digest from run to run.
  imageArgs.insert(imageArgs.end(),
                   {"--opt", "target=runtime", "--output",
                    "type=image,name=" + reference + ",push=true,oci-mediatypes=true,rewrite-timestamp=true",
                    "--metadata-file", metadata});
  if (auto built = command_->Run(ctx, config_.buildctl_path, imageArgs); !built) {
    return base::fail(newDiagnostic(classifyBuildctlFailure(built.error()),
                                    "environment image build or publication failed", built.error()));
  }
  auto imageDigest = buildctlImageDigest(metadata);
  if (!imageDigest) {
    return base::fail(
        newDiagnostic("publication_failed", "environment image digest is unavailable", imageDigest.error()));
  }
  const std::string evidence = base::filepath::join({runDir, "evidence"});
  if (auto made = privateDir(evidence); !made) {
    return base::fail(buildFailed("environment build evidence path is unavailable", made.error()));
  }
  auto evidenceArgs = commonArgs(sourcePath, assets, baseImage, build, plan, run);
  evidenceArgs.insert(evidenceArgs.end(), {"--opt", "target=evidence", "--output", "type=local,dest=" + evidence});
  if (auto exported = command_->Run(ctx, config_.buildctl_path, evidenceArgs); !exported) {
    // An export cut short by a stop says nothing about the build's contract;
    // reported as build_failed it would block the build for good.
    if (auto stopped = ctx.err()) return base::fail(*stopped);
    return base::fail(buildFailed("environment manifests could not be exported", exported.error()));
  }
  EnvironmentBuildRun identity{.image_digest = *imageDigest};
  // Each row gives the file, its size limit, the member that receives the digest and the error
  // text. The pointer to member lets one loop fill all three.
  const std::tuple<std::string_view, size_t, std::string EnvironmentBuildRun::*, std::string_view> files[] = {
      {"runtime-manifest.json", kManifestLimit, &EnvironmentBuildRun::runtime_manifest_digest,
       "runtime manifest evidence is invalid"},
      {"bundle-manifest.json", kBundleManifestLimit, &EnvironmentBuildRun::dependency_bundle_digest,
       "dependency bundle evidence is invalid"},
      {"repository-lock.json", kManifestLimit, &EnvironmentBuildRun::dependency_lock_digest,
       "dependency lock evidence is invalid"}};
  for (const auto& [name, limit, member, summary] : files) {
    auto digest = exactFileDigest(base::filepath::join({evidence, name}), limit);
    if (!digest) return base::fail(buildFailed(summary, digest.error()));
    identity.*member = *digest;
  }
  return identity;
}

// Checks the request against the configuration before it writes anything, then fills the private
// assets directory and builds twice from it. Both runs share the same Dockerfile and extend.json,
// so a difference in their digests comes from the build and not from these inputs.
base::Result<EnvironmentMaterialization> BuildctlEnvironmentMaterializer::MaterializeEnvironment(
    const base::Context& ctx, const EnvironmentBuild& build, const EnvironmentBuildSource& source) {
  // These digests from the request are later written into the build arguments and extend.json, so
  // they must first equal the configured ones.
  if (build.base_image_digest != config_.base_image_digest ||
      build.base_runtime_manifest_digest != config_.base_runtime_manifest_digest ||
      build.agent_runner_digest != config_.agent_runner_digest) {
    return base::fail(buildFailed("requested base runtime is not the reconciled builder identity"));
  }
  const std::string* baseImage = lookup(config_.base_images, build.base_image_digest);
  if (baseImage == nullptr) return base::fail(buildFailed("requested base image is not in the trusted catalog"));
  const auto plan = TRY(buildPlan(config_, build));
  // This step writes into the source tree, while the others write below the private work root. The
  // template text itself identifies a Python build.
  if (plan.Template == pythonUvTemplate()) {
    if (auto made = createWheelsDirectory(source.Path); !made) {
      return base::fail(buildFailed("private wheel directory could not be created", made.error()));
    }
  }
  // The lease in the path keeps an attempt under a new lease apart from what an earlier one left
  // behind. Cleanup removes the level above, with all leases of the build.
  const std::string buildDir =
      base::filepath::join({config_.private_work_root, build.environment_build_uuid, build.lease_uuid});
  // Both path parts come from the request, so the result is checked before a directory is made.
  // The root itself needs its own test, because building there would mix this build's files with
  // the directories of others.
  if (!repositories::insideRoots(buildDir, {config_.private_work_root}) || buildDir == config_.private_work_root) {
    return base::fail(buildFailed("environment build path is invalid"));
  }
  if (auto made = privateDir(buildDir); !made) {
    return base::fail(buildFailed("environment build path is unavailable", made.error()));
  }
  const std::string assets = base::filepath::join({buildDir, "assets"});
  if (auto made = privateDir(assets); !made) {
    return base::fail(buildFailed("environment build assets are unavailable", made.error()));
  }
  if (auto written = base::atomicPrivateWrite(base::filepath::join({assets, "Dockerfile.environment"}), plan.Template);
      !written) {
    return base::fail(buildFailed("environment Dockerfile could not be written", written.error()));
  }
  auto extend = environmentExtendSpec(build);
  if (!extend) return base::fail(buildFailed("environment extension contract is invalid", extend.error()));
  if (auto written = base::atomicPrivateWrite(base::filepath::join({assets, "extend.json"}), *extend); !written) {
    return base::fail(buildFailed("environment extension contract could not be written", written.error()));
  }
  std::vector<EnvironmentBuildRun> runs;
  for (int run = 1; run <= 2; ++run) {
    std::string reference;
    runs.push_back(TRY(buildOnce(ctx, source.Path, assets, *baseImage, build, plan, run, reference)));
    // Run 1 is stored as soon as it succeeds and stays stored even if run 2 fails or differs,
    // until takeTarget or Cleanup removes it. A later attempt at the same build replaces it. The
    // lock covers only the map update, not the long builds.
    if (run == 1) {
      std::lock_guard lock(targetsMu_);
      targets_[build.environment_build_uuid] = EnvironmentVerificationTarget{reference, runs.front()};
    }
  }
  // The inner error says which digests drifted and which bundle paths differ. The latter are read
  // from run-1 and run-2 below assets, so those directories must still exist here.
  if (runs[0] != runs[1]) {
    return base::fail(newDiagnostic("reproducibility_mismatch", "two environment builds produced different identities",
                                    base::Error("drifted: " + describeRunDrift(runs[0], runs[1]) +
                                                "; entries: " + describeBundleEntryDrift(assets))));
  }
  return EnvironmentMaterialization{std::string(kMaterializationSchema), plan.ToolchainImageDigests, std::move(runs)};
}

// Moves the target out and erases it under one lock, so of several callers just one receives it
// and the rest get nullopt.
std::optional<EnvironmentVerificationTarget> BuildctlEnvironmentMaterializer::takeTarget(const std::string& buildUUID) {
  std::lock_guard lock(targetsMu_);
  auto it = targets_.find(buildUUID);
  if (it == targets_.end()) return std::nullopt;
  auto target = std::move(it->second);
  targets_.erase(it);
  return target;
}

// The stored target is dropped first, so it goes even when the path is refused or the removal
// fails. Whoever needs the target must therefore take it before cleaning up.
base::Result<> BuildctlEnvironmentMaterializer::Cleanup(const EnvironmentBuild& build) {
  takeTarget(build.environment_build_uuid);
  const std::string target = base::filepath::join({config_.private_work_root, build.environment_build_uuid});
  // An empty UUID can make the joined path the work root itself, and removing that would delete
  // the directories of all builds; the second test prevents this.
  if (!repositories::insideRoots(target, {config_.private_work_root}) || target == config_.private_work_root) {
    return base::fail("environment build cleanup target is invalid");
  }
  return base::removeTree(target);
}

}  // namespace runner::environmentbuild
