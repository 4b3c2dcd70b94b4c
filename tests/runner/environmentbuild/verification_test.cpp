/*
 * Tests the environment verifier, which runs a published image in a Kubernetes Pod behind a policy
 * that denies egress and judges it by the Pod's log and image digest. The fixture sets a fake
 * buildctl, a fake API server and a manual clock around a temporary directory. Order matters:
 * build-1 is materialized first, and verification then uses up the target that this published. The
 * fake API server records the requests it gets, and many checks read that record for their order
 * and for the closing deletions. One test runs the Pod's probe script for real under bubblewrap,
 * and the last two drive the Kubernetes client directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "fakes/buildctl.h"
#include "fakes/kubernetes_api.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/builder_fixture.h"
#include "runner/environmentbuild/materializer.h"
#include "testkit/manual_clock.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::environmentbuild {
namespace {

using runnerprotocol::EnvironmentBuild;
using testing::codeOf;
using testing::nodeBuild;

// A well-formed digest of 64 hex digits. SetUp reports it as the Pod's image ID, and the Pod's own
// image reference must end in it too; verification succeeds only when the published and the
// reported digest agree.
const std::string kImage = "sha256:" + std::string(64, 'a');
// SHA-256 of the verification record for build-1, pod-uid-1 and the fake's
// evidence, written with sorted keys by Python's json.dumps.
constexpr std::string_view kGoldenVerificationDigest =
    "838f3149923cfcd2482f2624f51773bb758f2f852a9f225ed7209e630cccecca";
// The 16 hex digits at the end appear in three places that change together: this name, the
// policy's name, and the label value by which the policy selects the Pod.
constexpr std::string_view kPod = "environment-verify-1ced24eb196a555a";
constexpr std::string_view kPolicy = "environment-verify-1ced24eb196a555a-deny-egress";

// Holds one materializer's surroundings. A change to config_ or a replacement of kube_ belongs
// before materialized(), which hands config_ to the materializer and builds its client from the
// current kube_.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories come first because the fakes and the source path are resolved inside them.
    for (const char* sub : {"bin", "source", "kube"}) std::filesystem::create_directories(dir_.join(sub));
    buildctl_ = std::make_unique<fakes::FakeBuildctl>(testkit::real(dir_.join("bin")));
    kube_ = std::make_unique<fakes::FakeKubernetes>(testkit::real(dir_.join("kube")));
    // Three phases make three Pod reads: two that keep the verifier polling and one that ends the
    // wait.
    kube_->setPodPhases({"Pending", "Running", "Succeeded"});
    kube_->setImageIDs({"registry.example.com/environments/runner@" + kImage});
    config_ = testing::validConfig(dir_);
    config_.buildctl_path = buildctl_->path();
    config_.verification_tolerations = {{.key = "pool", .value = "verify", .effect = "NoSchedule"}};
    config_.verification_node_selector = {{"kubernetes.io/arch", "amd64"}};
    // Validated last, so that the fields set above are covered. A test that changes config_
    // afterwards gets no second check here.
    ASSERT_TRUE(config_.validate());
  }

  // Takes the address, token file and CA file from the current kube_, so a client made earlier
  // does not follow when a test replaces the fake.
  std::shared_ptr<EnvironmentKubernetesAPI> client() {
    return MUST(newEnvironmentKubernetesAPI(kube_->baseURL(), config_.verification_namespace, kube_->tokenPath(),
                                            kube_->caPath()));
  }

  // A materializer whose build-1 has been materialized.
  std::unique_ptr<BuildctlEnvironmentMaterializer> materialized() {
    // The real command runner is used, so builds start the fake buildctl as a process; just the
    // program behind buildctl_path is replaced.
    auto m = std::make_unique<BuildctlEnvironmentMaterializer>(
        config_, std::make_shared<BoundedEnvironmentCommandRunner>(), client(), clock_);
    // Also fills the fixture's materialization_, which tests pass to VerifyEnvironment. The
    // materializer remembers the published target itself, so a verification needs both halves from
    // the same build.
    materialization_ = MUST(m->MaterializeEnvironment(
        testkit::ctx(), nodeBuild(), {.Path = testkit::real(dir_.join("source")), .Profile = {}}));
    return m;
  }

  // Lists the requests kube_ has recorded since it was created, not since the last verification.
  // Tests that verify repeatedly against one fake therefore look at the end of the list.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : kube_->requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  // Declared before the fakes, so it is destroyed after them and their files outlive them.
  testkit::TempDir dir_;
  // The Pod's polls pass on it at once.
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>();
  std::unique_ptr<fakes::FakeBuildctl> buildctl_;
  std::unique_ptr<fakes::FakeKubernetes> kube_;
  EnvironmentBuilderConfig config_;
  EnvironmentMaterialization materialization_;
};

// Follows the successful path from start to end: the exact request sequence, the waits, the
// objects sent, and the refusal of a second verification.
TEST_F(Verification, RunsThePodBehindItsPolicyAndDeletesBoth) {
  auto m = materialized();
  auto verified = m->VerifyEnvironment(testkit::ctx(), nodeBuild(), materialization_);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->VerificationDigest, kGoldenVerificationDigest);
  EXPECT_TRUE(verified->validate());

  const std::string pod = "/api/v1/namespaces/environment-verify/pods/" + std::string(kPod);
  const std::string policy =
      "/apis/networking.k8s.io/v1/namespaces/environment-verify/networkpolicies/" + std::string(kPolicy);
  const std::string apply = "?fieldManager=talvendo-environment-builder&force=true";
  // The policy is applied and read back before the Pod is applied, and deleted after the Pod, so
  // the Pod does not exist without its policy. The three Pod reads match the phases Pending,
  // Running and Succeeded.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{
                                "PATCH " + policy + apply, "GET " + policy, "PATCH " + pod + apply, "GET " + pod,
                                "GET " + pod, "GET " + pod, "GET " + pod + "/log?container=verify", "DELETE " + pod,
                                "DELETE " + policy}));
  // One poll after each read that was not yet the end.
  EXPECT_EQ(clock_->sleeps(), (std::vector<base::Duration>{std::chrono::seconds(2), std::chrono::seconds(2)}));
  // Indexes follow the sequence above: 0 applies the policy, 1 reads it back and 2 applies the
  // Pod.
  const auto requests = kube_->requests();
  const std::string dir = config_.private_work_root + "/build-1/lease-1/verification/";
  EXPECT_EQ(requests[0].contentType, "application/apply-patch+yaml");
  EXPECT_EQ(requests[0].authorization, "Bearer " + kube_->token());
  // The bodies sent are byte for byte the files kept in the lease's verification directory, so
  // those files show what the cluster was given.
  EXPECT_EQ(requests[0].body, testkit::readFile(dir + "policy.json"));
  EXPECT_EQ(requests[2].body, testkit::readFile(dir + "pod.json"));
  EXPECT_EQ(testkit::fileMode(dir + "pod.json"), 0600);
  EXPECT_EQ(requests[1].contentType, "");
  // An empty egress list together with policy type Egress denies all outgoing traffic for the
  // selected Pods. The whole text is compared, so key order and each label count; a label that
  // differs from the Pod's would leave the Pod unselected.
  EXPECT_EQ(requests[0].body,
            R"({"apiVersion":"networking.k8s.io/v1","kind":"NetworkPolicy","metadata":{"name":")" +
                std::string(kPolicy) +
                R"(","namespace":"environment-verify"},"spec":{"egress":[],"podSelector":{"matchLabels":{)"
                R"("app.kubernetes.io/name":"talvendo-environment-verifier",)"
                R"("quarnel.com/egress-class":"environment-verification",)"
                R"("sabrel.quarnel.com/environment-build":"1ced24eb196a555a"}},"policyTypes":["Egress"]}})");
  const auto podObject = MUST(base::json::parse(requests[2].body));
  const auto& spec = podObject["spec"];
  // The reference carries both a tag and a digest. With a digest present Kubernetes pulls by it,
  // so moving the tag cannot change what is verified.
  EXPECT_EQ(spec["containers"][0]["image"],
            "registry.example.com:5000/environments/runner:environment-build-1-attempt-1-run-1@" + kImage);
  EXPECT_EQ(spec["tolerations"].dump(),
            R"([{"effect":"NoSchedule","key":"pool","operator":"Equal","value":"verify"}])");
  EXPECT_EQ(spec["nodeSelector"].dump(), R"({"kubernetes.io/arch":"amd64"})");
  EXPECT_EQ(spec["automountServiceAccountToken"], false);
  EXPECT_EQ(spec["containers"][0]["securityContext"].dump(),
            R"({"allowPrivilegeEscalation":false,"capabilities":{"drop":["ALL"]},"readOnlyRootFilesystem":true,)"
            R"("runAsNonRoot":true})");

  // The first call used up the target, so the same arguments now fail although nothing else has
  // changed.
  EXPECT_EQ(codeOf(m->VerifyEnvironment(testkit::ctx(), nodeBuild(), materialization_).error()),
            "verification_failed: published environment reference is unavailable")
      << "the target is taken once";
}

// The Pod's probe, run with bubblewrap in the situations it must tell apart:
// a locked-down image prints only the marker; root, a writable root file
// system, a secret-named variable or open egress each end it with their code.
TEST_F(Verification, TheProbeRejectsEachUnsafeImageWithItsCode) {
  auto m = materialized();
  // Run only to get pod.json written; the file is still there after the Pod is deleted, and the
  // probe below is taken from it.
  ASSERT_TRUE(m->VerifyEnvironment(testkit::ctx(), nodeBuild(), materialization_));
  const auto pod = MUST(base::json::parse(
      testkit::readFile(config_.private_work_root + "/build-1/lease-1/verification/pod.json")));
  const auto& command = pod["spec"]["containers"][0]["command"];
  // Pins the command's shape before its third element is used as the script.
  ASSERT_EQ(command[0], "/bin/sh");
  ASSERT_EQ(command[1], "-c");
  const std::string probe = command[2].get<std::string>();
  const std::string fakes = dir_.join("probe-bin");
  std::filesystem::create_directories(fakes);
  // Prints 1000 whatever its arguments. Placed first in PATH, it makes the probe see a non-root
  // user regardless of who runs the test.
  testkit::writeFile(fakes + "/id", "#!/bin/sh\necho 1000\n", 0755);

  // The host's root is bound read-only, so the fake id in the temporary directory stays visible at
  // its usual path.
  const std::vector<std::string> readOnlyRoot = {"--ro-bind", "/", "/"};
  // A fresh writable root with the system's programs bound in.
  const std::vector<std::string> writableRoot = {"--tmpfs", "/", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin",
                                                 "/bin", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64",
                                                 "/lib64", "--ro-bind", fakes, fakes};
  // Port 443 of the probe's address answers inside the namespace.
  const std::string openEgress =
      "ip link set lo up && ip addr add 1.1.1.1/32 dev lo && exec /usr/bin/python3 -c 'import os, socket, sys\n"
      "s = socket.socket()\ns.bind((\"1.1.1.1\", 443))\ns.listen()\nos.set_inheritable(s.fileno(), True)\n"
      "os.execv(\"/bin/sh\", [\"sh\", \"-c\", sys.argv[1]])' \"$0\"";
  // Each row after the first departs from it in one setting, so the exit code shows which check of
  // the probe fired. The probe's own codes must stay distinct for this to work.
  const struct {
    std::string name;
    std::vector<std::string> root;
    bool fakeUser;
    std::string extraVariable;
    bool egress;
    int want;
  } cases[] = {
      {"locked down", readOnlyRoot, true, "", false, 0},
      {"runs as root", readOnlyRoot, false, "", false, 1},
      {"writable root", writableRoot, true, "", false, 21},
      {"secret variable", readOnlyRoot, true, "REGISTRY_PASSWORD=x", false, 22},
      {"open egress", readOnlyRoot, true, "", true, 23},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {MUST(base::lookPath("bwrap"))};
    argv.insert(argv.end(), c.root.begin(), c.root.end());
    // The device and proc mounts follow the root so that they land on top of it. The new network
    // namespace has no way out, which keeps the locked-down case closed on a networked machine.
    // The capabilities let the open-egress case add an address and bind port 443.
    argv.insert(argv.end(), {"--dev", "/dev", "--proc", "/proc", "--unshare-net", "--die-with-parent", "--cap-add",
                             "CAP_NET_ADMIN", "--cap-add", "CAP_NET_BIND_SERVICE", "/bin/sh", "-c"});
    // Either wrapper receives the probe as $0, the argument after the -c script, so its text needs
    // no further quoting.
    argv.push_back(c.egress ? openEgress : "exec /bin/sh -c \"$0\"");
    argv.push_back(probe);
    std::vector<std::string> env = {"PATH=" + std::string(c.fakeUser ? fakes + ":" : "") + "/usr/sbin:/usr/bin:/bin",
                                    "HOME=/nowhere"};
    if (!c.extraVariable.empty()) env.push_back(c.extraVariable);
    // Merging stderr puts the probe's complaints into the failure message, and makes the
    // comparison with the marker below cover both streams.
    const auto result =
        MUST(base::runProcess(testkit::ctx(), {.argv = argv, .env = env, .stderrMode = base::StderrMode::MergeIntoStdout}));
    EXPECT_EQ(result.exitCode, c.want) << c.name << "\n" << result.stdoutData;
    if (c.want == 0) {
      EXPECT_EQ(result.stdoutData, "talvendo-environment-verification-v1\n") << c.name;
    }
  }
}

// A Pod that never finishes costs no real time, since the waits only advance the manual clock.
TEST_F(Verification, PodPendingUntilTheDeadlineTimesOutAndDeletesBoth) {
  kube_->setPodPhases({});
  // Set before materialized(), which passes config_ on. With 30 seconds and polls of two, 16 waits
  // bring the clock to 32, the first reading beyond the limit.
  config_.verification_timeout_seconds = 30;
  auto m = materialized();
  auto verified = m->VerifyEnvironment(testkit::ctx(), nodeBuild(), materialization_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(codeOf(verified.error()), "verification_failed: verification Pod timed out");
  // Read until the timeout, every two seconds; the poll after the last read
  // passed it.
  EXPECT_EQ(clock_->elapsed(), std::chrono::seconds(32));
  const auto lines = requestLines();
  ASSERT_GE(lines.size(), 2u);
  // The last two requests are the Pod's deletion and then the policy's, so cleanup still runs
  // after the time is used up.
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("DELETE /api/v1/")) << lines[lines.size() - 2];
  EXPECT_TRUE(lines.back().starts_with("DELETE /apis/networking.k8s.io/")) << lines.back();
}

TEST_F(Verification, CancelDuringTheWaitReturnsTheContextErrorAndStillDeletes) {
  kube_->setPodPhases({});
  // Cancelled in the wait after the Pod's second read.
  int polls = 0;
  // The hook runs inside the wait, so the cancellation arrives between two Pod reads rather than
  // during a request.
  clock_->onSleep([&](const base::Context& waiting, base::Duration) {
    if (++polls == 2) waiting.cancel();
  });
  auto m = materialized();
  const auto ctx = base::Context::withCancel(testkit::ctx());
  auto verified = m->VerifyEnvironment(ctx, nodeBuild(), materialization_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(verified.error().text(), "context canceled");
  // The error carries no diagnostic, so a caller cannot mistake the cancellation for a verdict on
  // the environment.
  EXPECT_EQ(firstDiagnostic(verified.error()), nullptr);
  const auto lines = requestLines();
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("DELETE /api/v1/"));
  EXPECT_TRUE(lines.back().starts_with("DELETE /apis/"));
}

// Passes every call on to another client, except call number `at`: there
// the caller's context is cancelled and the call fails as a request cut off
// by the cancellation does.
class StoppedAt final : public EnvironmentKubernetesAPI {
 public:
  StoppedAt(std::shared_ptr<EnvironmentKubernetesAPI> inner, int at) : inner_(std::move(inner)), at_(at) {}
  base::Result<> Apply(const base::Context& ctx, KubernetesResource resource, const std::string& name,
                       const std::string& body) override {
    // The text is the general request failure and does not mention the cancellation; the verifier
    // has to consult the context to tell the two apart.
    if (stopHere(ctx)) return base::fail("environment verifier Kubernetes request failed");
    return inner_->Apply(ctx, resource, name, body);
  }
  base::Result<> Delete(const base::Context& ctx, KubernetesResource resource, const std::string& name) override {
    return inner_->Delete(ctx, resource, name);
  }
  base::Result<std::string> Get(const base::Context& ctx, KubernetesResource resource,
                                const std::string& name) override {
    if (stopHere(ctx)) return base::fail("environment verifier Kubernetes request failed");
    return inner_->Get(ctx, resource, name);
  }
  base::Result<std::string> Logs(const base::Context& ctx, const std::string& pod,
                                 const std::string& container) override {
    if (stopHere(ctx)) return base::fail("environment verifier Kubernetes request failed");
    return inner_->Logs(ctx, pod, container);
  }

 private:
  bool stopHere(const base::Context& ctx) {
    // Counts from 1 across Apply, Get and Logs. The count passes at_ once, so a single call is
    // stopped, and that call does not reach the inner client.
    if (++calls_ != at_) return false;
    ctx.cancel();
    return true;
  }
  std::shared_ptr<EnvironmentKubernetesAPI> inner_;
  int at_;
  int calls_ = 0;
};

// A stop is no verdict on the environment: whichever request it cuts short,
// the result is the context's error, never verification_failed (which would
// block the build), and both objects are deleted.
TEST_F(Verification, AStopDuringAnyRequestReturnsTheContextErrorAndStillDeletes) {
  // One final phase means one Pod read, which fixes the sequence at five counted calls. A Pending
  // phase before it would add a read and shift the log to call 6.
  kube_->setPodPhases({"Succeeded"});
  const std::string requests[] = {"apply policy", "read policy", "apply Pod", "read Pod", "read log"};
  // With at = 3 the policy is applied and read, the Pod's apply is cut off, and the fake then sees
  // just the two deletions. With at = 1 those deletions are all it sees of the attempt.
  for (int at = 1; at <= 5; ++at) {
    const std::string& name = requests[at - 1];
    // Built by hand because materialized() would use the plain client.
    BuildctlEnvironmentMaterializer m(config_, std::make_shared<BoundedEnvironmentCommandRunner>(),
                                      std::make_shared<StoppedAt>(client(), at), clock_);
    materialization_ = MUST(m.MaterializeEnvironment(testkit::ctx(), nodeBuild(),
                                                     {.Path = testkit::real(dir_.join("source")), .Profile = {}}));
    // A new context for each round, as the previous one stays cancelled.
    const auto ctx = base::Context::withCancel(testkit::ctx());
    auto verified = m.VerifyEnvironment(ctx, nodeBuild(), materialization_);
    ASSERT_FALSE(verified) << name;
    // codeOf marks an error without a diagnostic code as uncoded.
    EXPECT_EQ(codeOf(verified.error()), "uncoded: context canceled") << name;
    const auto lines = requestLines();
    ASSERT_GE(lines.size(), 2u) << name;
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("DELETE /api/v1/")) << name;
    EXPECT_TRUE(lines.back().starts_with("DELETE /apis/")) << name;
  }
}

// Each case changes one thing in an otherwise successful run; an empty want means that
// verification succeeds.
TEST_F(Verification, EvidenceMustBeExactlyTheMarkerAndThePublishedDigest) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeKubernetes&)> change;
    std::string want;
  };
  // Log, digest, status count and uid problems share this one message, so a caller learns that
  // evidence is missing but not which part.
  const std::string evidence = "verification_failed: verification Pod evidence is incomplete";
  const std::vector<Case> cases = {
      {"surrounding white space", [](auto& k) { k.setLog("\n  talvendo-environment-verification-v1 \n\n"); }, ""},
      {"another line", [](auto& k) { k.setLog("talvendo-environment-verification-v1\nextra\n"); }, evidence},
      {"log refused", [](auto& k) { k.setLog("", 500); }, evidence},
      {"other digest", [](auto& k) { k.setImageIDs({"r@sha256:" + std::string(64, 'f')}); }, evidence},
      {"two statuses", [](auto& k) { k.setImageIDs({"r@" + kImage, "r@" + kImage}); }, evidence},
      {"no uid", [](auto& k) { k.setPodUID(""); }, evidence},
      {"failed phase", [](auto& k) { k.setPodPhases({"Failed"}); },
       "verification_failed: verification Pod rejected the environment"},
      {"status not JSON", [](auto& k) { k.setRawPodBody("{"); },
       "verification_failed: verification Pod status is invalid"},
      {"apply refused", [](auto& k) { k.setApplyStatus(403); },
       "verification_failed: verification network policy could not be created"},
  };
  for (const auto& c : cases) {
    // A new fake per case keeps one case's change out of the next and makes requestLines() cover
    // this case alone.
    kube_ = std::make_unique<fakes::FakeKubernetes>(testkit::real(dir_.join("kube")));
    kube_->setPodPhases({"Succeeded"});
    kube_->setImageIDs({"docker-pullable://registry.example.com/environments/runner@" + kImage});
    // Applied after the defaults so that it overrides them, and before materialized(), whose
    // client must point at this new fake.
    c.change(*kube_);
    auto m = materialized();
    auto verified = m->VerifyEnvironment(testkit::ctx(), nodeBuild(), materialization_);
    EXPECT_EQ(verified ? "" : codeOf(verified.error()), c.want) << c.name;
    // Holds even for the refused apply: the policy's deletion is sent although its creation was
    // reported as failed.
    EXPECT_TRUE(requestLines().back().starts_with("DELETE /apis/")) << c.name;
  }
}

TEST_F(Verification, TargetsAreTakenOnceForgottenOnCleanupAndChecked) {
  auto m = materialized();
  auto other = materialization_;
  // Only the digest differs from what was published, so this shows the caller's record is compared
  // with the materializer's own.
  other.runs[0].image_digest = "sha256:" + std::string(64, 'f');
  EXPECT_EQ(codeOf(m->VerifyEnvironment(testkit::ctx(), nodeBuild(), other).error()),
            "verification_failed: published environment reference does not match");
  m = materialized();
  ASSERT_TRUE(m->Cleanup(nodeBuild()));
  EXPECT_EQ(codeOf(m->VerifyEnvironment(testkit::ctx(), nodeBuild(), materialization_).error()),
            "verification_failed: published environment reference is unavailable");
  // Both refusals above happen before the cluster is contacted.
  EXPECT_TRUE(kube_->requests().empty());

  // Run 2's image build of the next build: its third invocation.
  buildctl_->failInvocation(static_cast<int>(buildctl_->invocations().size()) + 3, "failed to dial");
  EXPECT_FALSE(m->MaterializeEnvironment(testkit::ctx(), nodeBuild(),
                                         {.Path = testkit::real(dir_.join("source")), .Profile = {}}));
  // Cleanup had emptied this materializer, so the target can only come from run 1 of the build
  // that just failed. materialization_ still matches it, because the failed call's result was not
  // stored.
  EXPECT_TRUE(m->VerifyEnvironment(testkit::ctx(), nodeBuild(), materialization_))
      << "run 1's target stays after a failed run 2";
}

TEST_F(Verification, ClientChecksItsInputsAndStatuses) {
  auto api = client();
  const auto& ctx = testkit::ctx();
  EXPECT_EQ(testkit::errorText(api->Apply(ctx, kPodResource, "p", "")),
            "environment verifier Kubernetes object is invalid");
  // One byte more than 1 MiB, 1048577, is refused.
  EXPECT_EQ(testkit::errorText(api->Apply(ctx, kPodResource, "p", std::string((1 << 20) + 1, ' '))),
            "environment verifier Kubernetes object is invalid");
  EXPECT_EQ(testkit::errorText(api->Get(ctx, "secret", "p")), "environment verifier Kubernetes resource is invalid");
  EXPECT_EQ(testkit::errorText(api->Get(ctx, kPodResource, "Bad_Name")),
            "environment verifier Kubernetes object name is invalid");
  EXPECT_EQ(testkit::errorText(api->Logs(ctx, "p", "Verify")),
            "environment verifier Kubernetes logs target is invalid");
  // The five bad inputs were rejected locally, without a request being sent.
  EXPECT_TRUE(kube_->requests().empty());

  // A missing object counts as deleted, so cleanup may delete what was never created; other
  // refusals, such as 409, are errors.
  kube_->setDeleteStatus(404);
  EXPECT_TRUE(api->Delete(ctx, kPodResource, "p"));
  kube_->setDeleteStatus(409);
  EXPECT_EQ(testkit::errorText(api->Delete(ctx, kPodResource, "p")), "environment verifier Kubernetes delete failed");

  // Exactly 1048576 bytes pass. One more is an error, not a shortened log, so a cut-off answer
  // cannot be taken for the complete one.
  kube_->setLog(std::string(1 << 20, 'l'));
  EXPECT_EQ(api->Logs(ctx, "p", "verify")->size(), 1u << 20);
  kube_->setLog(std::string((1 << 20) + 1, 'l'));
  EXPECT_EQ(testkit::errorText(api->Logs(ctx, "p", "verify")), "environment verifier Kubernetes response is invalid");

  // Nineteen characters plus a newline make 20 bytes and are still refused, so the newline does
  // not count towards the minimum length. It is also absent from the header checked below.
  testkit::writeFile(kube_->tokenPath(), std::string(19, 't') + "\n");
  EXPECT_EQ(testkit::errorText(api->Get(ctx, kPodResource, "p")), "environment verifier Kubernetes token is invalid");
  testkit::writeFile(kube_->tokenPath(), std::string(20, 't') + "\n");
  EXPECT_TRUE(api->Get(ctx, kPodResource, "p")) << "a rotated token is read again";
  EXPECT_EQ(kube_->requests().back().authorization, "Bearer " + std::string(20, 't'));
}

TEST_F(Verification, ClientConstructionAndServiceDiscovery) {
  // Returns an empty string when the client is built. The token path stays the same, so each
  // failure comes from the argument varied.
  const auto make = [&](std::string url, std::string ns, std::string ca) {
    return testkit::errorText(newEnvironmentKubernetesAPI(url, ns, kube_->tokenPath(), ca));
  };
  // Plain HTTP is refused even for the local machine, and the next check shows that a URL with a
  // path is refused too.
  EXPECT_EQ(make("http://127.0.0.1:1", "ns", kube_->caPath()), "environment verifier Kubernetes endpoint is invalid");
  EXPECT_EQ(make(kube_->baseURL() + "/api", "ns", kube_->caPath()),
            "environment verifier Kubernetes endpoint is invalid");
  EXPECT_EQ(make(kube_->baseURL(), "NS", kube_->caPath()), "environment verifier Kubernetes endpoint is invalid");
  EXPECT_EQ(make(kube_->baseURL(), "ns", dir_.join("missing")), "environment verifier Kubernetes CA is unavailable");
  testkit::writeFile(dir_.join("not-pem"), "hello");
  EXPECT_EQ(make(kube_->baseURL(), "ns", dir_.join("not-pem")), "environment verifier Kubernetes CA is invalid");
  // The markers alone are no certificate.
  testkit::writeFile(dir_.join("markers"), "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(make(kube_->baseURL(), "ns", dir_.join("markers")), "environment verifier Kubernetes CA is invalid");
  // The accepted combination, which shows that the failures above were due to the single value
  // changed in each.
  EXPECT_EQ(make(kube_->baseURL(), "ns", kube_->caPath()), "");

  // An empty HTTPS port falls back to the other variable, and spaces around a port are ignored.
  // The values 0 and 65536 lie just outside the valid range of 1 to 65535.
  const struct {
    const char* https;
    const char* port;
    std::string want;
  } ports[] = {{"", "443", "environment verifier Kubernetes CA is unavailable"},
               {" 6443 ", "1", "environment verifier Kubernetes CA is unavailable"},
               {"", "0", "environment verifier Kubernetes service is unavailable"},
               {"", "65536", "environment verifier Kubernetes service is unavailable"},
               {"", "https", "environment verifier Kubernetes service is unavailable"}};
  for (const auto& p : ports) {
    // An IPv6 host, whose colons would be confused with the port separator unless it is bracketed
    // in the URL. The variables are set anew for each row.
    testkit::ScopedEnv host("KUBERNETES_SERVICE_HOST", "fd00::1");
    testkit::ScopedEnv https("KUBERNETES_SERVICE_PORT_HTTPS", p.https);
    testkit::ScopedEnv port("KUBERNETES_SERVICE_PORT", p.port);
    // This machine has no service-account files, so a usable address stops at the CA.
    EXPECT_EQ(testkit::errorText(newInClusterEnvironmentKubernetesAPI("ns")), p.want) << p.https << "/" << p.port;
  }
}

}  // namespace
}  // namespace runner::environmentbuild
