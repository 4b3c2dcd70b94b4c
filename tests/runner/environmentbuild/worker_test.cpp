/*
 * Drives the environment build worker through whole builds against local fakes, then checks its
 * configuration bounds, its failure table and the agreement of two build runs directly. The
 * fixture prepares a real Git repository and a build that points to one of its commits, and its
 * worker() method joins source acquirer, materializer and evidence transport around them. RunOnce
 * claims that build, checks out the source, runs buildctl, uploads evidence, publishes and
 * verifies, while the fake control plane records the steps that the tests compare. A test that
 * changes the build must replace the control plane before it calls worker(), because the fake
 * keeps its own copy.
 */
#include "runner/environmentbuild/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/timefmt.h"
#include "fakes/buildctl.h"
#include "fakes/core_api.h"
#include "fakes/http_server.h"
#include "fakes/kubernetes_api.h"
#include "fakes/tls_server.h"
#include "fakes/tls_storage.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/builder_fixture.h"
#include "runner/environmentbuild/evidence.h"
#include "runner/environmentbuild/materializer.h"
#include "runner/environmentbuild/package_feed.h"
#include "runnerprotocol/canonical.h"
#include "runnerprotocol/worker_fixtures.h"
#include "testkit/git_repo.h"
#include "testkit/manual_clock.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::environmentbuild {
namespace {

using runnerprotocol::EnvironmentBuild;
using worker_fixtures::oci;

// The one toolchain image configured for Python 3.12. The evidence document is expected to name
// this digest for both python and uv.
const std::string kPythonImage = oci('7');

// An in-process control plane: answers each step with the build in the
// step's status and records the steps in order.
class FakeControlPlane final : public controlplane::EnvironmentBuildControlPlane {
 public:
  // Takes the build by value, so later edits to the fixture's build_ do not reach a control plane
  // that already exists.
  explicit FakeControlPlane(EnvironmentBuild build) : build_(std::move(build)) {}

  // The build, lease and repository ids are echoed from the request. The expiry is counted from
  // the current clock, since a fixed date would lie in the past sooner or later.
  base::Result<runnerprotocol::EnvironmentBuildRepositoryCredential> IssueEnvironmentBuildRepositoryCredential(
      const base::Context&, const runnerprotocol::EnvironmentBuildRepositoryCredentialLeaseInput& input) override {
    record("credential");
    return runnerprotocol::EnvironmentBuildRepositoryCredential{
        .environment_build_uuid = input.environment_build_uuid,
        .environment_build_lease_uuid = input.environment_build_lease_uuid,
        .repository_uuid = input.repository_uuid,
        .binding_uuid = "binding-1",
        .broker_binding_key = "key-1",
        .provider = "github",
        .repository = "acme/widgets",
        .username = "x-access-token",
        .token = "ghs_" + std::string(36, 'x'),
        .expires_at = base::formatRFC3339(base::now() + std::chrono::minutes(30)),
        .scope = {"contents:read", "repository:acme/widgets"}};
  }
  base::Result<EnvironmentBuild> ClaimEnvironmentBuild(const base::Context&,
                                                       const runnerprotocol::EnvironmentBuildClaimInput& in) override {
    // The arguments are part of the step text, so a comparison of steps also checks what the
    // worker sent: in "claim group-1 builder-1 600" the builder comes from Whoami and the 600 from
    // the worker's configuration.
    record("claim " + in.runner_group_uuid + " " + in.builder_uuid + " " + std::to_string(in.lease_seconds));
    // An empty build without an error is how this control plane says that there is nothing to
    // claim.
    if (!claimable_) return EnvironmentBuild{};
    return build_;
  }
  base::Result<EnvironmentBuild> FailEnvironmentBuild(const base::Context&,
                                                      const runnerprotocol::EnvironmentBuildFailInput& in) override {
    // Code and both flags go into one string, so a test checks the complete failure report by
    // comparing the last step.
    record("fail " + in.failure_code + " retryable=" + (in.retryable ? "true" : "false") +
           " blocked=" + (in.blocked ? "true" : "false"));
    return answer("failed");
  }
  base::Result<EnvironmentBuild> HeartbeatEnvironmentBuild(
      const base::Context&, const runnerprotocol::EnvironmentBuildHeartbeatInput& in) override {
    record("heartbeat " + in.phase);
    // The hook runs after the step is recorded and before the refusal check. It can therefore set
    // refuseHeartbeat_ and have this same heartbeat refused, which the lost lease test depends on.
    if (onHeartbeat_) onHeartbeat_(in.phase);
    if (refuseHeartbeat_ == in.phase) return base::fail(newDiagnostic("control_plane_unavailable", "refused"));
    return answer(in.phase);
  }
  base::Result<EnvironmentBuild> PublishEnvironmentBuild(
      const base::Context&, const runnerprotocol::EnvironmentBuildPublishInput& in) override {
    // Stored without the mutex, so tests read it after RunOnce has returned. The same holds for
    // the verification input.
    published_ = in;
    record("publish");
    // The answer carries the status that follows publication, not the name of the step.
    return answer("verifying");
  }
  base::Result<EnvironmentBuild> VerifyEnvironmentBuild(
      const base::Context&, const runnerprotocol::EnvironmentBuildVerifyInput& in) override {
    verified_ = in;
    record("verify");
    return answer("ready");
  }
  base::Result<controlplane::Identity> Whoami(const base::Context&) override {
    return controlplane::Identity{.UserUUID = "builder-1"};
  }

  // Returns a copy made under the lock, because a test thread may poll the steps while the worker
  // is still adding to them.
  std::vector<std::string> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

  bool claimable_ = true;
  // Compared for equality with the phase of the heartbeat, so one phase can be refused at a time.
  // The refused heartbeat still appears among the steps.
  std::string refuseHeartbeat_;
  // Runs on whichever thread sends the heartbeat and without the mutex held, so it may call
  // steps() without a deadlock.
  std::function<void(const std::string& phase)> onHeartbeat_;
  runnerprotocol::EnvironmentBuildPublishInput published_;
  runnerprotocol::EnvironmentBuildVerifyInput verified_;

 private:
  void record(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  // Changes the status on a copy. The stored build stays as it was claimed, so every answer
  // repeats the same lease, digests and source commit.
  EnvironmentBuild answer(const std::string& status) {
    EnvironmentBuild b = build_;
    b.status = status;
    return b;
  }
  EnvironmentBuild build_;
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

// Evidence transport that keeps the last document and the build status it came with, in place of
// an upload. Both are stored before the failure switch is looked at, so they can be inspected
// after a failed upload too.
class RecordingEvidence final : public EnvironmentEvidenceTransport {
 public:
  base::Result<EnvironmentEvidenceUpload> UploadEnvironmentEvidence(const base::Context&, const EnvironmentBuild& build,
                                                                    const std::string& document) override {
    document_ = document;
    status_ = build.status;
    if (fail_) return base::fail("storage said no");
    return EnvironmentEvidenceUpload{"evidence-object-1", std::string(64, 'e'), static_cast<int64_t>(document.size())};
  }
  std::string document_;
  std::string status_;
  bool fail_ = false;
};

// Fixture with a remote repository, a claimed build, a builder configuration that agrees with it,
// and the fakes. SetUp can be called again inside a test to start over, which the failure table
// does for each row. Members are read when worker() is called, so changes to them have to come
// first.
class Worker : public ::testing::Test {
 public:
  void SetUp() override {
    // Appended rather than replaced: after a repeated SetUp, dir() means the newest directory,
    // while the older ones stay alive until the fixture is destroyed.
    dirs_.push_back(std::make_unique<testkit::TempDir>());
    evidence_ = std::make_shared<RecordingEvidence>();
    for (const char* sub : {"bin", "kube", "remote"}) std::filesystem::create_directories(dir().join(sub));
    testkit::GitRepo remote(dir().join("remote"));
    remote.commitFile("pyproject.toml", "[project]\nname = \"widgets\"\n");
    remote.commitFile("uv.lock", "version = 1\n");
    // This commit is the source of the build. It is made after the project file and the lock, so
    // it contains all three files.
    sourceOID_ = remote.commitFile("talvendo.runner.json", std::string(worker_fixtures::kSource));
    // Moves the branch tip past the build's commit. A checkout of the tip instead of source_oid
    // would then contain later.txt, which the source test looks for.
    remote.commitFile("later.txt", "not this commit\n");
    remoteDir_ = testkit::real(dir().join("remote"));

    build_ = worker_fixtures::claimedBuild();
    build_.source_oid = sourceOID_;
    // Has to be the digest of the profile text committed above, since the acquirer refuses a
    // source whose profile does not match the build.
    build_.repository_profile_source_digest = std::string(worker_fixtures::kSourceDigest);
    // Ten minutes from now agrees with the 600 lease seconds that worker() configures, and keeps
    // the lease valid whenever the test runs.
    build_.lease_expires_at = base::formatRFC3339(base::now() + std::chrono::minutes(10));
    control_ = std::make_shared<FakeControlPlane>(build_);

    buildctl_ = std::make_unique<fakes::FakeBuildctl>(testkit::real(dir().join("bin")));
    kube_ = std::make_unique<fakes::FakeKubernetes>(testkit::real(dir().join("kube")));
    kube_->setPodPhases({"Running", "Succeeded"});
    // The digest the verification pod reports is the one the end-to-end test expects as
    // image_digest of both runs.
    kube_->setImageIDs({"registry.example.com/environments/runner@sha256:" + std::string(64, 'a')});

    config_ = testing::validConfig(dir());
    config_.buildctl_path = buildctl_->path();
    // Base image, runtime manifest and agent runner digests are copied from the build, so that the
    // builder's configuration and the claimed build name the same inputs.
    config_.base_image_digest = build_.base_image_digest;
    config_.base_runtime_manifest_digest = build_.base_runtime_manifest_digest;
    config_.agent_runner_digest = build_.agent_runner_digest;
    // The key and the image reference use the same digest, so looking up the build's base image
    // leads to a reference pinned to exactly that image.
    config_.base_images = {{build_.base_image_digest, "registry.example.com/base@" + build_.base_image_digest}};
    config_.python_toolchain_images = {{"3.12", "docker.io/library/python@" + kPythonImage}};
    ASSERT_TRUE(config_.validate());
  }

  // The evidence goes to evidence when given, else to the recording fake.
  std::unique_ptr<EnvironmentBuildWorker> worker(std::shared_ptr<EnvironmentEvidenceTransport> evidence = nullptr,
                                                 std::shared_ptr<EnvironmentCommandRunner> runner = nullptr) {
    // The lookup ignores its two arguments and returns the local repository, so Git reads from
    // disk instead of the provider the credential names. It reads remoteDir_ when called, not when
    // the transport is made.
    auto transport = std::make_shared<GitCLIEnvironmentBuildSourceTransport>(
        [this](std::string_view, std::string_view) -> base::Result<std::string> { return remoteDir_; });
    // Kept in a member, like the materializer, so that a test can call Acquire and Cleanup
    // directly without running a whole build.
    sources_ = MUST(EnvironmentBuildSourceAcquirer::create(control_, config_.private_work_root + "/source", transport));
    auto kube = MUST(newEnvironmentKubernetesAPI(kube_->baseURL(), config_.verification_namespace, kube_->tokenPath(),
                                                 kube_->caPath()));
    // Without a runner from the caller, the real command runner starts the fake buildctl as a
    // program through config_.buildctl_path.
    materializer_ = std::make_shared<BuildctlEnvironmentMaterializer>(
        config_, runner ? runner : std::make_shared<BoundedEnvironmentCommandRunner>(), kube,
        std::make_shared<testkit::ManualClock>());
    if (!evidence) evidence = evidence_;
    return MUST(EnvironmentBuildWorker::create(control_, sources_, materializer_, evidence,
                                               {.RunnerGroupUUID = "group-1", .LeaseSeconds = 600}));
  }

  const testkit::TempDir& dir() const { return *dirs_.back(); }
  std::vector<std::unique_ptr<testkit::TempDir>> dirs_;
  std::string sourceOID_;
  std::string remoteDir_;
  EnvironmentBuild build_;
  std::shared_ptr<FakeControlPlane> control_;
  std::unique_ptr<fakes::FakeBuildctl> buildctl_;
  std::unique_ptr<fakes::FakeKubernetes> kube_;
  EnvironmentBuilderConfig config_;
  std::shared_ptr<EnvironmentBuildSourceAcquirer> sources_;
  std::shared_ptr<BuildctlEnvironmentMaterializer> materializer_;
  std::shared_ptr<RecordingEvidence> evidence_ = std::make_shared<RecordingEvidence>();
};

// Uses the real evidence transport against a local HTTP core and TLS storage instead of the
// recording fake, so the stored bytes and the published digest can be compared.
TEST_F(Worker, OneBuildFromClaimToVerificationReport) {
  fakes::HttpServer core;
  fakes::TlsStorage storage;
  fakes::serveEnvironmentEvidence(core, storage);
  // Lets TLS clients that read this variable accept the authority of the fake storage. It is set
  // before the transport is created and lasts until the end of the test.
  testkit::ScopedEnv trust("SSL_CERT_FILE", storage.caPath());
  auto transport = MUST(CoreAPIEnvironmentEvidenceTransport::create(core.url(), auth::NewStaticTokenSource("api-token-1")));
  auto w = worker(transport);
  const auto attempt = w->RunOnce(testkit::ctx());
  ASSERT_TRUE(attempt.processed);
  ASSERT_FALSE(attempt.error) << attempt.error->text();
  // The whole list is compared, so an additional, missing or reordered call fails the test. The
  // credential is requested after the preparing heartbeat, and publication follows the publishing
  // heartbeat.
  EXPECT_EQ(control_->steps(),
            (std::vector<std::string>{"claim group-1 builder-1 600", "heartbeat preparing", "credential",
                                      "heartbeat publishing", "publish", "heartbeat verifying", "heartbeat verifying",
                                      "verify"}));
  const std::string image = "sha256:" + std::string(64, 'a');
  // One run as it appears in the evidence. The same text is inserted twice below, because both
  // builds must have produced equal digests.
  const std::string run = R"({"image_digest":")" + image +
                          R"(","runtime_manifest_digest":"sha256:3227ed0614bb57255f2bde87551b9c1518eb4c8a4374cb40557d5bac62e7129f",)"
                          R"("dependency_bundle_digest":"sha256:d801aa1fb7ddcc330a5e3173372ea6af4a3d08ec58074478e85aa5603e926658",)"
                          R"("dependency_lock_digest":"sha256:3f9af3294894e72075e946667cabdfdb02d358d3dc2a0e71c8e8131603dace28"})";
  ASSERT_EQ(storage.objects().size(), 1u);
  // Compared as text, including key order and the lack of spaces: the published SHA-256 is taken
  // over these bytes, so a change in formatting changes the digest as well.
  EXPECT_EQ(storage.objects()[0].body,
            R"({"schema":"runner-environment-build-evidence-v1","environment_build_uuid":"build-1",)"
            R"("request_digest":")" + std::string(64, '1') + R"(","source_oid":")" + sourceOID_ +
                R"(","repository_profile_source_digest":")" + std::string(worker_fixtures::kSourceDigest) +
                R"(","base_image_digest":")" + oci('4') + R"(","base_runtime_manifest_digest":")" + oci('5') +
                R"(","agent_runner_digest":")" + oci('6') +
                R"(","dependency_lock_digest":"sha256:3f9af3294894e72075e946667cabdfdb02d358d3dc2a0e71c8e8131603dace28",)"
                R"("toolchain_image_digests":{"python":")" + kPythonImage + R"(","uv":")" + kPythonImage +
                R"("},"runs":[)" + run + "," + run + "]}");
  EXPECT_EQ(control_->published_.evidence_storage_object_uuid, "object-1");
  EXPECT_EQ(control_->published_.evidence_object_sha256, runnerprotocol::sha256Hex(storage.objects()[0].body));
  // 64 is the length of a SHA-256 digest in hexadecimal.
  EXPECT_EQ(control_->verified_.verification_digest.size(), 64u);
  EXPECT_TRUE(control_->verified_.probe_passed);
  // The build's source was checked out without Git metadata and everything
  // was removed afterwards.
  const auto calls = buildctl_->invocations();
  ASSERT_FALSE(calls.empty());
  // Index 10, counted from 0, is where the repository context stands in the first buildctl call,
  // so a new argument before it shifts this check. The path holds both the build and the lease,
  // which keeps two leases of one build apart.
  EXPECT_EQ(calls[0][10], "repository=" + config_.private_work_root + "/source/build-1/blease-1");
  EXPECT_FALSE(std::filesystem::exists(config_.private_work_root + "/source/build-1"));
  EXPECT_FALSE(std::filesystem::exists(config_.private_work_root + "/build-1"));
}

// Runs buildctl as given and notes, at each run, what the repository
// context's `wheels` directory holds: what the template's COPY finds there.
class WheelSeeingRunner final : public EnvironmentCommandRunner {
 public:
  // Looks at the directory before passing the command on, because the worker removes the source
  // once the build is over.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& program,
                                const std::vector<std::string>& args) override {
    for (const auto& arg : args) {
      if (!arg.starts_with("repository=")) continue;
      // "repository=" has 11 characters, so the rest of the argument is the directory of the
      // context.
      const std::string wheels = arg.substr(11) + "/wheels";
      // Throws when the directory does not exist, so a source without a wheels directory does not
      // pass as one with nothing to see.
      for (const auto& e : std::filesystem::directory_iterator(wheels)) {
        // The mode is printed in decimal: octal 0400, readable by the owner and writable by
        // nobody, becomes 256 in the expected text.
        seen.push_back(e.path().filename().string() + " " + std::to_string(testkit::fileMode(e.path().string())) +
                       " " + testkit::readFile(e.path().string()));
      }
    }
    return real_.Run(ctx, program, args);
  }
  std::vector<std::string> seen;

 private:
  BoundedEnvironmentCommandRunner real_;
};

TEST_F(Worker, PrivateWheelsTheLockNamesAreInTheSourceWhenTheImageIsBuilt) {
  testkit::GitRepo remote(remoteDir_);
  // Commits on top of the fixture's repository, so the profile file is unchanged and its digest
  // still matches the build. Only the lock and the commit id differ.
  build_.source_oid = remote.commitFile(
      "uv.lock", "version = 1\n\n[[package]]\nname = \"internal-lib\"\nversion = \"1.0\"\n"
                 "source = { registry = \"wheels\" }\nwheels = [\n"
                 "    { path = \"internal_lib-1.0-py3-none-any.whl\", hash = \"sha256:"
                 "ba59926159d2aa256eb8739b8da7e2b574b960e1202c6d624cbe981cef996c91\" },\n]\n");
  // The control plane made in SetUp still hands out the old commit, so it is replaced before
  // worker() picks up the pointer.
  control_ = std::make_shared<FakeControlPlane>(build_);
  testkit::TestAuthority authority;
  // One path is served and all others get 404. The file keeps its underscore while the directory
  // is the folded name internal-lib, so a wrong spelling of either fails the build.
  fakes::TlsServer feed(authority, [](const fakes::RecordedRequest& r) {
    if (r.path == "/wheels/internal-lib/internal_lib-1.0-py3-none-any.whl") return fakes::Reply{.body = "wheel"};
    return fakes::Reply{.status = 404};
  });
  base::http::Options options;
  options.caFile = authority.caPath();
  // Keeps proxy settings of the machine from diverting the request to the local server.
  options.proxy = base::http::Proxy::None;
  auto tokens = std::make_shared<testing::ScriptedFeedTokens>();
  auto runner = std::make_shared<WheelSeeingRunner>();
  auto w = worker(nullptr, runner);
  // The feed address ends in a slash here and has none in the next test. The path served above
  // shows that joining does not double it.
  w->setPackages(MUST(NewAzureFeedPackageProvisioner(feed.origin() + "/wheels/", tokens, base::http::Client(options))));
  const auto attempt = w->RunOnce(testkit::ctx());
  ASSERT_TRUE(attempt.processed);
  ASSERT_FALSE(attempt.error) << attempt.error->text();
  // The wheel is fetched once, and all the buildctl runs of the build use that copy.
  ASSERT_EQ(feed.requests().size(), 1u);
  EXPECT_EQ(feed.requests()[0].header("Authorization"), std::string("Bearer ") + testing::kFeedToken);
  // Every buildctl run saw the one wheel, read-only, under the lock's name.
  ASSERT_FALSE(runner->seen.empty());
  for (const auto& seen : runner->seen) EXPECT_EQ(seen, "internal_lib-1.0-py3-none-any.whl 256 wheel");
  // One sighting per invocation: a buildctl run without the repository context would leave the
  // first count smaller than the second.
  EXPECT_EQ(runner->seen.size(), buildctl_->invocations().size());
  EXPECT_EQ(control_->steps().back(), "verify");
}

// Provisioning belongs to the preparing phase, so a failure there has to leave buildctl unused and
// still remove the source that was already checked out.
TEST_F(Worker, AProvisioningFailureEndsPreparingBeforeAnyImageIsBuilt) {
  testkit::GitRepo remote(remoteDir_);
  build_.source_oid = remote.commitFile(
      "uv.lock", "[[package]]\nname = \"internal-lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
                 "    { path = \"internal_lib-1.0-py3-none-any.whl\" },\n]\n");
  control_ = std::make_shared<FakeControlPlane>(build_);
  auto tokens = std::make_shared<testing::ScriptedFeedTokens>();
  tokens->error = "AADSTS700016: application not found";
  auto w = worker();
  // Nothing needs to listen at this address. The token source fails first, which is why the result
  // is the authority error and not a connection error.
  w->setPackages(MUST(NewAzureFeedPackageProvisioner("https://127.0.0.1:9/wheels", tokens)));
  const auto attempt = w->RunOnce(testkit::ctx());
  ASSERT_TRUE(attempt.processed);
  ASSERT_TRUE(attempt.error);
  // The summary is a fixed sentence; the message of the token source does not appear in it.
  EXPECT_EQ(FailureSummary(*attempt.error), "private package feed authority could not be obtained");
  EXPECT_EQ(control_->steps().back(), "fail package_authority_unavailable retryable=false blocked=true");
  EXPECT_TRUE(buildctl_->invocations().empty());
  EXPECT_FALSE(std::filesystem::exists(config_.private_work_root + "/source/build-1"));
}

TEST_F(Worker, SourceHasTheExactCommitAndNoGitMetadata) {
  // Called to fill sources_; the worker it returns is dropped. Two later tests of the acquirer do
  // the same.
  worker();
  auto source = sources_->Acquire(testkit::ctx(), build_);
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_FALSE(std::filesystem::exists(source->Path + "/.git"));
  EXPECT_TRUE(std::filesystem::exists(source->Path + "/talvendo.runner.json"));
  EXPECT_FALSE(std::filesystem::exists(source->Path + "/later.txt"));
  // Only the owner may enter the directory, since it holds the repository's content.
  EXPECT_EQ(testkit::fileMode(source->Path), 0700);
  EnvironmentBuild other = build_;
  other.repository_profile_source_digest = std::string(64, '9');
  // A new lease gives this attempt its own directory, so it does not meet the source acquired
  // above. The altered profile digest is then the reason for the refusal.
  other.lease_uuid = "blease-2";
  auto mismatch = sources_->Acquire(testkit::ctx(), other);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(diagnosticCode(mismatch.error()), "build_failed");
  EXPECT_EQ(FailureSummary(mismatch.error()), "repository execution profile does not match the build");
  // The directory is named by build and lease. With one of them empty the target would no longer
  // stand for a single checkout, so Cleanup refuses it instead of deleting.
  other.environment_build_uuid = "";
  EXPECT_EQ(testkit::errorText(sources_->Cleanup(other)), "environment source cleanup target is invalid");
}

// Each row breaks one stage and expects the report that stage must lead to. Faults that may pass,
// such as an unreachable daemon or store, are retryable; results that would come out the same
// again, such as drifting runs, are blocked.
TEST_F(Worker, FailuresAreReportedOnceWithTheTableCode) {
  struct Case {
    std::string name;
    std::function<void(Worker&)> change;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"unknown commit", [](Worker& t) { t.build_.source_oid = std::string(40, 'f'); },
       "fail git_source_unavailable retryable=true blocked=false"},
      {"buildctl cannot dial", [](Worker& t) { t.buildctl_->failInvocation(1, "failed to dial"); },
       "fail builder_unavailable retryable=true blocked=false"},
      {"runs drift", [](Worker& t) { t.buildctl_->setRunEvidence("run-2", "repository-lock.json", "{}"); },
       "fail reproducibility_mismatch retryable=false blocked=true"},
      {"evidence store down", [](Worker& t) { t.evidence_->fail_ = true; },
       "fail evidence_storage_unavailable retryable=true blocked=false"},
      {"pod rejected", [](Worker& t) { t.kube_->setPodPhases({"Failed"}); },
       "fail verification_failed retryable=false blocked=true"},
      {"heartbeat refused", [](Worker& t) { t.control_->refuseHeartbeat_ = "publishing"; },
       "fail internal_error retryable=true blocked=false"},
  };
  for (const auto& c : cases) {
    // Starts over with new directories, fakes and build, so that a fault set by one row does not
    // reach the next.
    SetUp();
    // Comes before the control plane is made, because the unknown commit row edits build_ and the
    // fake copies it on construction.
    c.change(*this);
    control_ = std::make_shared<FakeControlPlane>(build_);
    // The row's own change went to the control plane that the line above has just replaced, so the
    // refusal is set again on the new one.
    if (c.name == "heartbeat refused") control_->refuseHeartbeat_ = "publishing";
    auto w = worker();
    const auto attempt = w->RunOnce(testkit::ctx());
    // A failed build still counts as processed, because it was claimed. The error is carried
    // beside that flag.
    EXPECT_TRUE(attempt.processed) << c.name;
    EXPECT_TRUE(attempt.error) << c.name;
    const auto steps = control_->steps();
    // Exactly one report, and the next check wants it as the last step, so nothing may be sent to
    // the control plane after a failure.
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const auto& s) { return s.starts_with("fail "); }), 1)
        << c.name;
    EXPECT_EQ(steps.back(), c.report) << c.name;
    EXPECT_FALSE(std::filesystem::exists(config_.private_work_root + "/build-1")) << c.name;
  }
}

// An idle queue must differ from a failed attempt: both the processed flag and the error stay
// unset.
TEST_F(Worker, NothingToClaimIsNoBuildAndNoError) {
  control_->claimable_ = false;
  auto w = worker();
  const auto attempt = w->RunOnce(testkit::ctx());
  EXPECT_FALSE(attempt.processed);
  EXPECT_FALSE(attempt.error);
}

TEST_F(Worker, ServeReturnsTheContextErrorOnceCancelledWhileWaiting) {
  control_->claimable_ = false;
  auto w = worker();
  const auto ctx = base::Context::withCancel(testkit::ctx());
  // Waits for the first recorded step, the claim, before it cancels. Otherwise Serve could stop
  // before it had asked for work, and the wait between claims would not be tested.
  std::thread canceller([&] {
    while (control_->steps().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.cancel();
  });
  const base::Error stopped = w->Serve(ctx);
  // The thread uses ctx and control_ by reference and has to end before they do. Destroying a
  // thread that was not joined would also end the program.
  canceller.join();
  EXPECT_EQ(stopped.text(), "context canceled");
}

TEST_F(Worker, AnInterruptDuringABuildStillReportsItsFailure) {
  const auto ctx = base::Context::withCancel(testkit::ctx());
  // Cancels inside the publishing heartbeat, which is still answered with success. The
  // interruption then shows in the step after it, the evidence upload.
  control_->onHeartbeat_ = [&ctx](const std::string& phase) {
    if (phase == "publishing") ctx.cancel();
  };
  fakes::HttpServer core;  // the evidence upload meets the cancellation
  auto transport = MUST(CoreAPIEnvironmentEvidenceTransport::create(core.url(), auth::NewStaticTokenSource("t-1")));
  auto w = worker(transport);
  const base::Error stopped = w->Serve(ctx);
  // Serve returns the cancellation rather than the failure of the build, which is visible in the
  // control plane's steps only.
  EXPECT_EQ(stopped.text(), "context canceled");
  // The fake ignores its context, so this shows that the worker still makes the report after the
  // cancellation, with the code of the step that was interrupted.
  EXPECT_EQ(control_->steps().back(), "fail evidence_storage_unavailable retryable=true blocked=false");
}

// The first preparing heartbeat opens the phase; the second comes while buildctl is stalled.
// Refusing the second one has to cancel the running command and end the build as an expired lease,
// not as a builder failure.
TEST_F(Worker, ALeaseLostWhileBuildingIsReportedAsExpiredAndEndsTheBuild) {
  int preparing = 0;
  control_->onHeartbeat_ = [this, &preparing](const std::string& phase) {
    // The counter rises only for preparing heartbeats. On the second, the refusal is set before
    // the fake checks it, so that same heartbeat fails.
    if (phase == "preparing" && ++preparing == 2) control_->refuseHeartbeat_ = "preparing";
  };
  buildctl_->stallInvocation(1, 120);  // ended only by the keeper's cancellation
  auto transport = evidence_;
  // Put together by hand because worker() offers no way to set the heartbeat interval. The
  // materializer gets no Kubernetes client, as the build ends before verification.
  sources_ = MUST(EnvironmentBuildSourceAcquirer::create(
      control_, config_.private_work_root + "/source",
      std::make_shared<GitCLIEnvironmentBuildSourceTransport>(
          [this](std::string_view, std::string_view) -> base::Result<std::string> { return remoteDir_; })));
  materializer_ = std::make_shared<BuildctlEnvironmentMaterializer>(
      config_, std::make_shared<BoundedEnvironmentCommandRunner>());
  using namespace std::chrono_literals;
  // An interval of 4.9 s is refused by create, so 5 s keeps the real wait for the second heartbeat
  // close to the shortest possible.
  auto w = MUST(EnvironmentBuildWorker::create(
      control_, sources_, materializer_, transport,
      {.RunnerGroupUUID = "group-1", .LeaseSeconds = 600, .HeartbeatInterval = 5s}));
  const auto attempt = w->RunOnce(testkit::ctx());
  ASSERT_TRUE(attempt.error);
  EXPECT_EQ(diagnosticCode(*attempt.error), "lease_expired");
  // Losing the lease does not silence the worker: it still reports the failure, and as retryable.
  EXPECT_EQ(control_->steps().back(), "fail lease_expired retryable=true blocked=false");
}

TEST(EnvironmentBuildWorkerConfig, DefaultsAndBounds) {
  testkit::TempDir dir;
  // An empty build is enough, since create checks the configuration and claims nothing.
  auto control = std::make_shared<FakeControlPlane>(EnvironmentBuild{});
  auto sources = MUST(EnvironmentBuildSourceAcquirer::create(control, dir.join("source")));
  auto materializer = std::make_shared<BuildctlEnvironmentMaterializer>(
      testing::validConfig(dir), std::make_shared<BoundedEnvironmentCommandRunner>());
  auto evidence = std::make_shared<RecordingEvidence>();
  using namespace std::chrono_literals;
  using Config = EnvironmentBuildWorkerConfig;
  // Each row changes one field of a configuration that is otherwise valid; an empty text means
  // accepted. With the lease left at its default of 300 s, a heartbeat of 150 s is refused and 149
  // s passes, so the interval must stay below half the lease. The claim interval includes both
  // ends, 1 s and 60 s. A negative lease is refused and not replaced by the default.
  testkit::checkRows<Config>(
      {.RunnerGroupUUID = "group-1"},
      {
          {"defaults", [](Config&) {}, ""},
          {"group unsafe", [](Config& c) { c.RunnerGroupUUID = "a b"; },
           "environment build worker dependencies are incomplete"},
          {"lease 59", [](Config& c) { c.LeaseSeconds = 59; }, "environment build worker lease duration is invalid"},
          {"lease 1801", [](Config& c) { c.LeaseSeconds = 1801; }, "environment build worker lease duration is invalid"},
          {"lease negative", [](Config& c) { c.LeaseSeconds = -1; },
           "environment build worker lease duration is invalid"},
          {"heartbeat half the lease", [](Config& c) { c.HeartbeatInterval = 150s; },
           "environment build worker heartbeat interval is invalid"},
          {"heartbeat 149 s", [](Config& c) { c.HeartbeatInterval = 149s; }, ""},
          {"heartbeat 4.9 s", [](Config& c) { c.HeartbeatInterval = 4900ms; },
           "environment build worker heartbeat interval is invalid"},
          {"claim 999 ms", [](Config& c) { c.ClaimInterval = 999ms; },
           "environment build worker claim interval is invalid"},
          {"claim 61 s", [](Config& c) { c.ClaimInterval = 61s; }, "environment build worker claim interval is invalid"},
          {"claim 1 s", [](Config& c) { c.ClaimInterval = 1s; }, ""},
          {"claim 60 s", [](Config& c) { c.ClaimInterval = 60s; }, ""},
      },
      [&](const Config& c) { return EnvironmentBuildWorker::create(control, sources, materializer, evidence, c); });
  // Only the group is given, so the values below are the defaults. The 100 s heartbeat is a third
  // of the 300 s lease, which leaves room for a second heartbeat before it runs out.
  auto w = MUST(EnvironmentBuildWorker::create(control, sources, materializer, evidence, {.RunnerGroupUUID = "g"}));
  EXPECT_EQ(w->config().LeaseSeconds, 300);
  EXPECT_EQ(w->config().HeartbeatInterval, 100s);
  EXPECT_EQ(w->config().ClaimInterval, 5s);
}

TEST(EnvironmentFailure, EveryCodeAndAnUncodedError) {
  const struct {
    std::string code;
    std::string reason;
    // In every row exactly one of retryable and blocked is true: a failure is either tried again
    // or held back.
    bool retryable;
    bool blocked;
  } rows[] = {
      {"build_failed", "Environment build contract could not be materialized", false, true},
      {"lease_expired", "Environment build lease expired before completion", true, false},
      {"publication_failed", "Environment publication could not be confirmed", true, false},
      {"builder_unavailable", "Trusted build daemon became unavailable during the build", true, false},
      {"verification_failed", "Provider-blind environment verification failed", false, true},
      {"registry_unavailable", "Environment image registry is temporarily unavailable", true, false},
      {"git_source_unavailable", "Exact repository source is temporarily unavailable", true, false},
      {"reproducibility_mismatch", "Two isolated builds produced different immutable identities", false, true},
      {"dependency_resolution_failed", "Locked dependencies could not be resolved exactly", false, true},
      {"evidence_storage_unavailable", "Customer evidence storage is temporarily unavailable", true, false},
      {"package_authority_unavailable", "Required package read authority is unavailable", false, true},
      {"control_plane_unavailable", "Trusted environment builder failed internally", true, false},
  };
  for (const auto& r : rows) {
    // The coded diagnostic sits inside an outer error, so the code has to be found among the
    // causes. The reason comes from the table and not from the text "summary".
    const auto f = environmentFailure(base::Error::wrap("outer", {newDiagnostic(r.code, "summary")}));
    // A control plane failure has no public code of its own and is reported as internal_error, the
    // same as an error without a code.
    EXPECT_EQ(f.Code, r.code == "control_plane_unavailable" ? "internal_error" : r.code);
    EXPECT_EQ(f.Reason, r.reason) << r.code;
    EXPECT_EQ(f.Retryable, r.retryable) << r.code;
    EXPECT_EQ(f.Blocked, r.blocked) << r.code;
  }
  const auto uncoded = environmentFailure(base::Error("plain"));
  EXPECT_EQ(uncoded.Code, "internal_error");
  EXPECT_EQ(uncoded.Reason, "Trusted environment builder failed internally");
}

TEST(EnvironmentMaterialization, RunsMustAgreeAndToolchainsMatchTheBuild) {
  const EnvironmentBuild build = worker_fixtures::claimedBuild();
  // Four different digests, so that a message about drift shows which field it read. The last one
  // is the dependency lock.
  const EnvironmentBuildRun run{oci('a'), oci('b'), oci('c'), oci('d')};
  EnvironmentMaterialization m{std::string(kMaterializationSchema), {{"python", oci('e')}, {"uv", oci('e')}}, {run, run}};
  EXPECT_TRUE(m.validate(build));
  auto drift = m;
  // One field of the second run differs, which makes the expected message name dependency_lock
  // alone, with the first run's value on the left.
  drift.runs[1].dependency_lock_digest = oci('f');
  auto refused = drift.validate(build);
  ASSERT_FALSE(refused);
  EXPECT_EQ(diagnosticCode(refused.error()), "reproducibility_mismatch");
  EXPECT_EQ(refused.error().causes().at(0).text(),
            "drifted: dependency_lock " + oci('d') + " != " + oci('f'));
  auto three = m;
  // All three runs agree, yet the result is refused: exactly two are required. The code is
  // build_failed, because this is a malformed result and not drift.
  three.runs.push_back(run);
  EXPECT_EQ(diagnosticCode(three.validate(build).error()), "build_failed");
  auto extra = m;
  // A toolchain the build does not ask for is refused as well, so the map has to match the build
  // and not merely contain what it needs.
  extra.toolchain_image_digests["go"] = oci('e');
  EXPECT_EQ(diagnosticCode(extra.validate(build).error()), "build_failed");
  // Two equal runs leave nothing to describe, and the text says so instead of being empty.
  EXPECT_EQ(describeRunDrift(run, run), "no field differs (comparison and report disagree)");
  EnvironmentVerification v{std::string(64, 'a'), "deny", 1, false, false, true, true, true, true};
  EXPECT_EQ(diagnosticCode(v.validate().error()), "verification_failed");
}

}  // namespace
}  // namespace runner::environmentbuild

namespace runner::environmentbuild {
namespace {

// Commits a change to the profile file made by change (in the remote's
// worktree) and returns the commit.
std::string commitProfile(const std::string& remote, const std::function<void(const std::string&)>& change) {
  const std::string profile = remote + "/talvendo.runner.json";
  // The previous change may have left a link or a directory with content. Both go here, and for a
  // link only the link itself is deleted, not the lock it points to.
  std::filesystem::remove_all(profile);
  change(profile);
  // Stages deletions too, which is needed when a file gives way to a directory.
  testkit::runGitIn(remote, {"add", "-A"});
  testkit::runGitIn(remote, {"commit", "-q", "-m", "profile"});
  // The output of rev-parse ends in a newline; the first 40 characters are the SHA-1 commit id.
  return testkit::runGitIn(remote, {"rev-parse", "HEAD"}).substr(0, 40);
}

TEST_F(Worker, UnsafeProfilesAreRefusedAsBuildFailures) {
  worker();
  // The link points to a lock file that exists in the repository, so it is refused for being a
  // link and not for leading nowhere. The largest row is 256 * 1024 + 1 = 262145 bytes.
  const struct {
    std::string name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"link", [](const std::string& p) { std::filesystem::create_symlink("uv.lock", p); }},
      {"directory",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         // Git does not record empty directories, so a file inside is needed for the directory to
         // be in the commit.
         testkit::writeFile(p + "/x", "x");
       }},
      {"empty", [](const std::string& p) { testkit::writeFile(p, ""); }},
      {"262145 bytes", [](const std::string& p) { testkit::writeFile(p, std::string(262145, ' ')); }},
  };
  int lease = 0;
  for (const auto& c : cases) {
    EnvironmentBuild build = build_;
    build.source_oid = commitProfile(remoteDir_, c.change);
    // A lease per row, "lease-1" to "lease-4", gives each checkout its own directory, so no row
    // finds the source of another.
    build.lease_uuid = "lease-" + std::to_string(++lease);
    auto source = sources_->Acquire(testkit::ctx(), build);
    ASSERT_FALSE(source) << c.name;
    EXPECT_EQ(diagnosticCode(source.error()), "build_failed") << c.name;
    // A profile that was read but has the wrong digest gives another summary. This one shows that
    // the file was refused before any comparison of digests.
    EXPECT_EQ(FailureSummary(source.error()), "repository execution profile is unavailable or unsafe") << c.name;
  }
}

TEST_F(Worker, ALeftOverSourceOfTheSameLeaseIsReusedAndAnUpperCaseOIDAccepted) {
  worker();
  EnvironmentBuild build = build_;
  const std::string dir = config_.private_work_root + "/source/build-1/blease-1";
  // Exactly the path the acquirer uses for this build and lease, so it meets an initialised
  // repository there, as after an interrupted attempt.
  std::filesystem::create_directories(dir);
  testkit::runGitIn(dir, {"init", "-q"});
  testkit::writeFile(dir + "/.git/reused-marker", "x");
  // The cast to unsigned char is required, because toupper is undefined for negative values. The
  // digits of the commit id are left as they are.
  for (char& c : build.source_oid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto source = sources_->Acquire(testkit::ctx(), build);
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ(source->Path, dir);
  // Git metadata is removed from a reused directory too, including the repository that was there
  // before.
  EXPECT_FALSE(std::filesystem::exists(dir + "/.git"));

  EnvironmentBuild unknown = build_;
  unknown.lease_uuid = "blease-2";
  // Well formed but not in the remote. The failure is then one of fetching, with a retryable code,
  // unlike the build_failed of a bad profile.
  unknown.source_oid = std::string(40, 'e');
  auto missing = sources_->Acquire(testkit::ctx(), unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(diagnosticCode(missing.error()), "git_source_unavailable");
  EXPECT_EQ(FailureSummary(missing.error()), "exact environment source could not be acquired");
}

}  // namespace
}  // namespace runner::environmentbuild
