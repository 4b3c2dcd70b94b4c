// `runner environment build|extend|verify|project`: thin shells over the
// runtime environment package. Each prints one JSON document on success and
// exits 10 on every failure of its own.
#include <CLI/CLI.hpp>

#include "base/strings.h"
#include "cmd/print_json.h"
#include "cmd/runner_commands.h"
#include "runnerenvironment/build.h"
#include "runnerenvironment/manifest.h"

namespace cmd {
namespace {

namespace env = runnerenvironment;

constexpr const char* kProbeTimeoutHelp = "Bound for each trusted toolchain probe (default 10s, maximum 2m)";

// One shape for all four commands, but each command makes its own instance and binds only the
// fields it has flags for. The rest stay empty or zero, so an empty text means "not given" to the
// handlers.
struct EnvironmentFlags {
  std::string spec;
  base::Duration probeTimeout{0};
  std::string architecture;
  std::string environmentID;
  std::string baseManifestDigest;
  std::string agentRunnerImageDigest;
  std::string manifest;
  std::string bundleRoot;
  std::string repositoryRoot;
  std::string lockDigest;
  std::string workspaceRoot;
};

// Replaces target with the flag's value when it is not blank.
void overrideWith(std::string& target, const std::string& flag) {
  // Surrounding white space is dropped as well: " arm64 " sets "arm64", while "  " leaves the
  // value from the spec as it was.
  const auto trimmed = base::trimSpace(flag);
  if (!trimmed.empty()) target = std::string(trimmed);
}

// Verify and project pass their texts through this before testing for empty, so a value of blanks
// alone counts as missing.
std::string trimmed(const std::string& value) { return std::string(base::trimSpace(value)); }

// What verify prints, keys in sorted order.
base::json::Value verifyEvidence(const env::VerifiedManifest& verified, bool repositoryLockVerified) {
  const auto& manifest = verified.manifest();
  base::json::Value out = base::json::Value::object();
  out["agent_runner_image_digest"] = manifest.agent_runner_image_digest;
  out["architecture"] = manifest.architecture;
  out["dependency_lock_digests"] = base::json::toValue(verified.DependencyLockDigests());
  out["environment_id"] = manifest.environment_id;
  out["operating_system"] = manifest.operating_system;
  // False means that no lock check was asked for. A check that fails ends runEnvironmentVerify
  // with an error before this object is built.
  out["repository_lock_verified"] = repositoryLockVerified;
  out["runtime_manifest_digest"] = verified.ManifestDigest();
  out["schema"] = manifest.schema;
  return out;
}

// What project prints, keys in sorted order.
base::json::Value projectionEvidence(const env::VerifiedManifest& verified, const std::string& lockDigest,
                                     const std::vector<env::WorkspaceProjection>& projections) {
  const auto& manifest = verified.manifest();
  base::json::Value out = base::json::Value::object();
  out["agent_runner_image_digest"] = manifest.agent_runner_image_digest;
  out["environment_id"] = manifest.environment_id;
  out["repository_lock_digest"] = lockDigest;
  // Constant, because runProject gets here only after ProjectWorkspace has succeeded for this lock
  // digest; there is no unverified case to report as there is in verifyEvidence.
  out["repository_lock_verified"] = true;
  out["runtime_manifest_digest"] = verified.ManifestDigest();
  out["schema"] = manifest.schema;
  out["workspace_projections"] = base::json::toValue(projections);
  return out;
}

// Loads the spec, lays the flags over it and builds. All of that runs inside withExitCode, so a
// failure at any step carries the configuration exit code; printing stays outside, so a failed
// write of the output is not given that code.
base::Result<> runBuild(Invocation& inv, const EnvironmentFlags& flags) {
  auto result = TRY(withExitCode(exitcode::kConfig, [&]() -> base::Result<env::BuildResult> {
    auto spec = TRY(env::LoadBuildSpec(flags.spec));
    // The overrides change only the loaded copy, never the spec file, and must come before the
    // build reads it. With "amd64" in the file and --architecture arm64, the build is handed
    // "arm64".
    overrideWith(spec.architecture, flags.architecture);
    overrideWith(spec.agent_runner_image_digest, flags.agentRunnerImageDigest);
    return env::BuildWithOptions(base::Context::background(), spec, flags.probeTimeout);
  }));
  return printJSON(inv.io, result);
}

// Same course as runBuild, with a spec that starts from a base manifest.
base::Result<> runExtend(Invocation& inv, const EnvironmentFlags& flags) {
  auto result = TRY(withExitCode(exitcode::kConfig, [&]() -> base::Result<env::BuildResult> {
    auto spec = TRY(env::LoadExtendSpec(flags.spec));
    // Applied after loading, so LoadExtendSpec sees the file's own values and ExtendWithOptions
    // the overridden ones.
    overrideWith(spec.base_runtime_manifest_digest, flags.baseManifestDigest);
    overrideWith(spec.environment_id, flags.environmentID);
    overrideWith(spec.agent_runner_image_digest, flags.agentRunnerImageDigest);
    return env::ExtendWithOptions(base::Context::background(), spec, flags.probeTimeout);
  }));
  return printJSON(inv.io, result);
}

// Checks the manifest first and then, when asked, a repository's lock file against it. The
// evidence is built only once every requested check has passed, so a failure prints no JSON.
base::Result<> runEnvironmentVerify(Invocation& inv, const EnvironmentFlags& flags) {
  auto out = TRY(withExitCode(exitcode::kConfig, [&]() -> base::Result<base::json::Value> {
    const auto manifestPath = trimmed(flags.manifest), bundleRoot = trimmed(flags.bundleRoot),
               imageDigest = trimmed(flags.agentRunnerImageDigest);
    // The parser's required() only makes sure that the flags are present; a blank value such as "
    // " gets past it and is stopped here, before the manifest is loaded.
    if (manifestPath.empty() || bundleRoot.empty() || imageDigest.empty()) {
      return base::fail("manifest, bundle root, and Agent Runner image digest are required");
    }
    const auto verified = TRY(env::LoadAndVerify(
        base::Context::background(), manifestPath,
        {.agentRunnerImageDigest = imageDigest, .bundleRoot = bundleRoot, .probeTimeout = flags.probeTimeout}));
    // After the manifest, so that a bad manifest is what gets reported.
    const auto repositoryRoot = trimmed(flags.repositoryRoot), lockDigest = trimmed(flags.lockDigest);
    // True when exactly one of the two is given: a root without a digest compares false with true
    // and fails. Both or neither compare equal and go on.
    if (repositoryRoot.empty() != lockDigest.empty()) {
      return base::fail("repository root and lock digest are required together");
    }
    // Testing the root alone is enough, since the pair check above leaves either both texts set or
    // both empty.
    if (!repositoryRoot.empty()) TRY(verified.VerifyRepositoryLock(lockDigest, repositoryRoot));
    return verifyEvidence(verified, !repositoryRoot.empty());
  }));
  return printJSONValue(inv.io, out);
}

// Verifies the environment and then projects the bundle chosen by the lock digest into the
// worktree. That order matters: ProjectWorkspace is a method of the verified manifest, so a
// manifest that fails verification leaves the workspace untouched by this command.
base::Result<> runProject(Invocation& inv, const EnvironmentFlags& flags) {
  auto out = TRY(withExitCode(exitcode::kConfig, [&]() -> base::Result<base::json::Value> {
    const auto manifestPath = trimmed(flags.manifest), bundleRoot = trimmed(flags.bundleRoot),
               imageDigest = trimmed(flags.agentRunnerImageDigest), workspaceRoot = trimmed(flags.workspaceRoot),
               lockDigest = trimmed(flags.lockDigest);
    // As in verify, this catches values that are present but blank; here the workspace root and
    // the lock digest are mandatory too.
    if (manifestPath.empty() || bundleRoot.empty() || imageDigest.empty() || workspaceRoot.empty() ||
        lockDigest.empty()) {
      return base::fail("manifest, bundle root, Agent Runner digest, workspace root, and lock digest are required");
    }
    // No probeTimeout is passed because project has no such flag; the options' own default
    // applies.
    const auto verified = TRY(env::LoadAndVerify(base::Context::background(), manifestPath,
                                                 {.agentRunnerImageDigest = imageDigest, .bundleRoot = bundleRoot}));
    const auto projections = TRY(verified.ProjectWorkspace(lockDigest, workspaceRoot));
    return projectionEvidence(verified, lockDigest, projections);
  }));
  // The projection is already done by now, and a failed write of this output does not undo it.
  return printJSONValue(inv.io, out);
}

}  // namespace

// Adds the `environment` command and its four children through group.add, which also gives each of
// them the runner's persistent flags. Nothing runs here: the parse fills the flag structs later,
// and then the chosen handler reads them.
void registerRunnerEnvironment(CLI::App* runner, const RunnerGroup& group) {
  CLI::App* environment = group.add(
      runner, {.use = "environment",
               .shortHelp = "Build and verify immutable coding-runner environments",
               .longHelp = "Generate and verify provider-neutral runtime, repository-lock, and dependency-bundle "
                           "manifests. Package installation belongs to a trusted image build and is never performed "
                           "by this command."});

  // Shared because the options write into these fields after this function has returned. The
  // handler captures the pointer by value and so keeps the struct alive; capturing a reference to
  // a local would leave it dangling.
  auto build = std::make_shared<EnvironmentFlags>();
  CLI::App* app =
      group.add(environment, {.use = "build",
                              .shortHelp = "Generate canonical manifests from materialized dependency bytes",
                              .run = [build](Invocation& inv) { return runBuild(inv, *build); }});
  // A missing --spec is refused by the parser, so runBuild is not reached in that case.
  app->add_option("--spec", build->spec, "Absolute path to the trusted environment build JSON")->required();
  addDurationFlag(app, "--probe-timeout", build->probeTimeout, kProbeTimeoutHelp);
  app->add_option("--architecture", build->architecture, "Override the target architecture from the image build");
  app->add_option("--agent-runner-image-digest", build->agentRunnerImageDigest,
                  "Override the reviewed Agent Runner OCI manifest digest");

  auto extend = std::make_shared<EnvironmentFlags>();
  // The variable app is pointed at each new command in turn, so the options of a command must be
  // added before the next group.add.
  app = group.add(environment, {.use = "extend",
                                .shortHelp = "Extend a verified base environment with one dependency bundle",
                                .run = [extend](Invocation& inv) { return runExtend(inv, *extend); }});
  app->add_option("--spec", extend->spec, "Absolute path to the trusted environment extension JSON")->required();
  addDurationFlag(app, "--probe-timeout", extend->probeTimeout, kProbeTimeoutHelp);
  app->add_option("--environment-id", extend->environmentID, "Override the derived environment identifier");
  app->add_option("--base-manifest-digest", extend->baseManifestDigest,
                  "Override the reviewed base runtime manifest digest");
  app->add_option("--agent-runner-image-digest", extend->agentRunnerImageDigest,
                  "Override the reviewed Agent Runner OCI manifest digest");

  auto project = std::make_shared<EnvironmentFlags>();
  app = group.add(environment, {.use = "project",
                                .shortHelp = "Project one exact dependency bundle into a verified worktree",
                                .run = [project](Invocation& inv) { return runProject(inv, *project); }});
  // The five required flags below match the five texts that runProject tests for blanks; a change
  // to one list needs the same change in the other.
  app->add_option("--manifest", project->manifest, "Absolute path to the canonical runtime environment manifest")
      ->required();
  app->add_option("--bundle-root", project->bundleRoot, "Absolute root containing only immutable dependency bundles")
      ->required();
  app->add_option("--agent-runner-image-digest", project->agentRunnerImageDigest,
                  "Reviewed Agent Runner OCI manifest digest")
      ->required();
  app->add_option("--workspace-root", project->workspaceRoot,
                  "Absolute checked-out worktree root receiving image-owned projections")
      ->required();
  app->add_option("--lock-digest", project->lockDigest, "Exact admitted repository-lock digest")->required();

  auto verify = std::make_shared<EnvironmentFlags>();
  app = group.add(environment, {.use = "verify",
                                .shortHelp = "Verify an image-owned runtime environment and print safe evidence",
                                .run = [verify](Invocation& inv) { return runEnvironmentVerify(inv, *verify); }});
  app->add_option("--manifest", verify->manifest, "Absolute path to the canonical runtime environment manifest")
      ->required();
  addDurationFlag(app, "--probe-timeout", verify->probeTimeout, kProbeTimeoutHelp);
  app->add_option("--bundle-root", verify->bundleRoot, "Absolute root containing only immutable dependency bundles")
      ->required();
  app->add_option("--agent-runner-image-digest", verify->agentRunnerImageDigest,
                  "Reviewed Agent Runner OCI manifest digest")
      ->required();
  // Neither this nor --lock-digest is marked required, since verify also works without a
  // repository. That they come as a pair is enforced in runEnvironmentVerify, not by the parser,
  // and only after the manifest has been verified.
  app->add_option("--repository-root", verify->repositoryRoot,
                  "Optional checked-out repository root whose lock bytes must match");
  app->add_option("--lock-digest", verify->lockDigest,
                  "Exact admitted repository-lock digest (required with repository-root)");
}

}  // namespace cmd
