/*
 * Runs GitPublisher's PollOnce against real Git repositories, a scripted workflow API and a manual
 * clock. A typical test builds PublisherFixture, adjusts an attempt, offers it as the answer to
 * the claim, polls once, and then checks the returned error, the workflow calls that the API
 * recorded and the refs on the remote. Attempts with provider "local" go to a bare repository on
 * disk; those with provider "github" lease a credential and push to an HTTP server. The later
 * tests publish from a portable artifact when the local branch or the delivery binding is absent.
 */
#include "runner/delivery/publisher.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "fakes/git_http.h"
#include "fakes/workflow_api.h"
#include "gitartifact/bundle.h"
#include "gitartifact/manifest.h"
#include "runner/controlplane/adapter.h"
#include "runner/controlplane/adapter_fixture.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/worker_fixtures.h"
#include "testkit/git_repo.h"
#include "testkit/manual_clock.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using fakes::Json;
using fakes::WorkflowScript;
namespace rp = runnerprotocol;
namespace wf = worker_fixtures;

constexpr const char* kClaim = "ticket.git-delivery.claim-next";
constexpr const char* kPushRecord = "ticket.git-delivery.push-record";
constexpr const char* kConfirm = "ticket.git-delivery.publish-confirm";
constexpr const char* kFail = "ticket.git-delivery.fail";

// Key order aside: the workflow client sends initial data in its own order.
using controlplane_fixture::sorted;

using testkit::timedCtx;

// Lets an attempt request the head in upper-case hex while the expectations use Git's lower case,
// so a publisher that compared the ids byte for byte would fail. The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A registered repository bound for delivery to a bare remote on disk, the
// real control-plane adapter against the fake workflow API, and a publisher.
struct PublisherFixture {
  // Declaration order matters here. The paths need tmp, and control reads the API's address while
  // it is being built. The publisher is given plain pointers to control, store and registry, so it
  // stands after them and is destroyed before them.
  testkit::TempDir tmp;
  testkit::GitRepo work{tmp.join("repos/work")};
  std::string bare = tmp.join("remote.git");
  std::string base;
  std::string head;
  fakes::FakeWorkflowAPI api;
  runner::controlplane::WorkflowControlPlane control{
      runner::controlplane::wrapWorkflowClient(workflowapi::Client::NewClient(api.url(), "cp-token"))};
  std::unique_ptr<runner::state::Store> store;
  std::optional<runner::repositories::Registry> registry;
  std::shared_ptr<runner::delivery::GitPublisher> publisher;
  int leases = 0;

  enum class Binding { Delivery, None };
  explicit PublisherFixture(Binding binding = Binding::Delivery,
                            std::shared_ptr<runner::delivery::GitDeliveryTransport> transport = nullptr) {
    // base is the parent of head, and feature/one is created at head without being checked out.
    // That lets tests move or delete the branch with plain branch commands, which Git refuses for
    // the current branch.
    base = work.commitFile("a.txt", "one\n");
    head = work.commitFile("a.txt", "two\n");
    work.git({"branch", "feature/one", head});
    work.git({"config", "talvendo.repositoryFingerprint", "fp-1"});
    testkit::runGitIn(tmp.str(), {"init", "--quiet", "--bare", bare});
    work.git({"remote", "add", "origin", bare});
    store = std::make_unique<runner::state::Store>(MUST(runner::state::Store::open(tmp.join("state/runner.db"))));
    // The only allowed root is repos, which contains the work repository; the bare remote lies
    // outside it. Adoption workspaces are expected under this root as well.
    registry.emplace(MUST(runner::repositories::Registry::create(*store, {tmp.join("repos")})));
    // Both paths register the repository as repo-1, but only the first gives it the binding key
    // key-1 and the remote to deliver to. Tests of adoption and of an idle publisher use the
    // second.
    if (binding == Binding::Delivery) {
      MUST(registry->configureDelivery(timedCtx(60s), "repo-1", work.dir(), "key-1", "origin"));
    } else {
      MUST(registry->add(timedCtx(60s), "repo-1", work.dir()));
    }
    // Lease ids count up from lease-1 and the time stands at wf::kNow, so the claim's exact JSON
    // can be compared. The closure captures this fixture, which has to stay where it was built.
    runner::delivery::GitPublisher::Seams seams{
        [this]() -> base::Result<std::string> { return "lease-" + std::to_string(++leases); },
        std::make_shared<testkit::ManualClock>(wf::kNow)};
    publisher = MUST(runner::delivery::GitPublisher::create(&control, store.get(), &*registry, "broker-1",
                                                            std::move(transport), seams));
    // These three calls succeed with an empty object by default. The claim is deliberately left to
    // offer or to the test, as its answer decides what the poll does.
    api.script(kPushRecord, WorkflowScript::completed(Json::object()));
    api.script(kConfirm, WorkflowScript::completed(Json::object()));
    api.script(kFail, WorkflowScript::completed(Json::object()));
  }

  // The claim answers attempt once, then nothing.
  void offer(rp::GitDeliveryAttempt attempt) {
    WorkflowScript claim;
    // The flag is shared through a pointer because the closure is copied into the script and its
    // call operator is const. exchange returns false on the first claim, which gets the attempt,
    // and true on later ones, which get claimed: false.
    auto offered = std::make_shared<bool>(false);
    claim.respond = [attempt, offered](const Json&) {
      if (std::exchange(*offered, true))
        return std::vector<fakes::FakeState>{{"completed", true, "success", Json{{"claimed", false}}}};
      rp::GitDeliveryClaimNextOutput out{attempt, true};
      return std::vector<fakes::FakeState>{{"completed", true, "success", base::json::toValue(out)}};
    };
    api.script(kClaim, claim);
  }

  // A claimed attempt for this fixture's head, addressed to the bare remote through the "local"
  // provider. offer takes a copy, so a test must finish its changes before offering it.
  rp::GitDeliveryAttempt attempt() const {
    auto a = wf::attempt();
    a.requested_head_oid = upper(head);
    a.binding->provider = "local";
    return a;
  }
  // for-each-ref prints nothing and still succeeds when the ref is absent, so an empty string
  // means "no such ref". An existing ref gives its id followed by a newline.
  std::string remoteRef(const std::string& ref) const {
    return testkit::runGitIn(bare, {"for-each-ref", "--format=%(objectname)", ref});
  }
  // Returns the input of the one expected call. It uses EXPECT because ASSERT cannot return from a
  // function with a value; with no call it yields a null Json, so the caller's own checks fail
  // instead of reading past the end.
  Json only(const char* workflow) const {
    const auto starts = api.starts(workflow);
    EXPECT_EQ(starts.size(), 1u) << workflow;
    return starts.empty() ? Json() : starts[0].initialData;
  }
};

// The plain path: the remote has no branch yet, the push creates it, and a read-back supplies the
// id to confirm. The claim carries the publisher's own lease-1, whereas the later calls carry
// glease-1, the lease that came with the attempt. The confirmed id is lower case although the
// request was upper case.
TEST(GitPublisherTest, PushesTheExactHeadAndConfirmsByReadBack) {
  PublisherFixture f;
  f.offer(f.attempt());
  auto polled = f.publisher->PollOnce(timedCtx(60s));
  ASSERT_FALSE(polled.error) << polled.error->text();
  EXPECT_TRUE(polled.worked);
  EXPECT_EQ(f.remoteRef("refs/heads/feature/one"), f.head + "\n");

  EXPECT_EQ(sorted(f.api.starts(kClaim)[0].initialData),
            sorted(Json::parse(R"({"broker_uuid":"broker-1","lease_uuid":"lease-1","lease_seconds":120,)"
                               R"("broker_binding_key":"key-1",)"
                               R"("broker_capabilities":["github-repository-scoped-git-credential-v1"]})")));
  EXPECT_EQ(sorted(f.only(kPushRecord)),
            sorted(Json::parse(R"({"attempt_uuid":"attempt-1","broker_uuid":"broker-1","lease_uuid":"glease-1",)"
                               R"("outcome":"pushed","native_push_ref":"refs/heads/feature/one",)"
                               R"("evidence":{"transport":"git","transport_result":"accepted"}})")));
  EXPECT_EQ(sorted(f.only(kConfirm)),
            sorted(Json::parse(R"({"attempt_uuid":"attempt-1","observed_remote_oid":")" + f.head +
                               R"(","verifier_type":"git-readback","verifier_uuid":"broker-1",)"
                               R"("evidence":{"readback":"ls-remote","transport":"git"}})")));
  EXPECT_TRUE(f.api.starts(kFail).empty());
}

// The remote and the local branch are examined before pushing, and each of these states settles
// the attempt without a push record. A remote that already holds head is confirmed as it is. One
// at an id that is neither head nor the expected one is also confirmed, with the id actually seen,
// and the poll returns no error.
TEST(GitPublisherTest, ReadBackDecidesBeforeAnyPush) {
  struct Case {
    std::string name;
    std::function<void(PublisherFixture&, rp::GitDeliveryAttempt&)> setup;
    std::string wantError;    // code of the coded error, "" for success
    std::string wantConfirm;  // observed id confirmed, "" when none
    std::string wantFailCode;
    bool wantRetryable = false;
  } cases[] = {
      {"remote already at head",
       [](auto& f, auto& a) {
         f.work.git({"push", "--quiet", f.bare, f.head + ":refs/heads/feature/one"});
         a.expected_remote_oid = f.base;
       },
       "", "head", "", false},
      {"expected ref absent", [](auto& f, auto& a) { a.expected_remote_oid = f.base; }, "expected_ref_absent", "",
       "expected_ref_absent", true},
      {"remote moved to a third id",
       [](auto& f, auto& a) {
         // The remote holds base, the attempt expects forty e's and wants head, so the observed id
         // matches neither. The confirmation must name base.
         f.work.git({"push", "--quiet", f.bare, f.base + ":refs/heads/feature/one"});
         a.expected_remote_oid = std::string(40, 'e');
       },
       "", "base", "", false},
      {"recorded push but ref absent", [](auto&, auto& a) { a.state = "pushed"; }, "pushed_ref_absent", "",
       "pushed_ref_absent", true},
      {"local branch moved",
       [](auto& f, auto&) {
         // Moves the branch back to the parent, so the name still resolves but no longer to the
         // requested head. This is reported apart from a missing branch, and both may be retried.
         f.work.git({"branch", "-f", "feature/one", f.base});
       },
       "local_head_changed", "", "local_head_changed", true},
      {"local branch missing",
       [](auto& f, auto&) {
         f.work.git({"branch", "-D", "feature/one"});
       },
       "local_ref_unavailable", "", "local_ref_unavailable", true},
      {"other binding key", [](auto&, auto& a) { a.binding->broker_binding_key = "key-2"; },
       "delivery_binding_mismatch", "", "delivery_binding_mismatch", false},
  };
  for (const auto& c : cases) {
    PublisherFixture f;
    auto a = f.attempt();
    c.setup(f, a);
    f.offer(a);
    auto polled = f.publisher->PollOnce(timedCtx(60s));
    EXPECT_EQ(polled.error ? runner::diagnosticCode(*polled.error) : "", c.wantError) << c.name;
    EXPECT_TRUE(f.api.starts(kPushRecord).empty()) << c.name;
    if (!c.wantConfirm.empty()) {
      // "head" and "base" in the table are markers, since the real ids exist only once the case's
      // fixture has made its commits.
      EXPECT_EQ(f.only(kConfirm)["observed_remote_oid"], c.wantConfirm == "head" ? f.head : f.base) << c.name;
    } else {
      EXPECT_TRUE(f.api.starts(kConfirm).empty()) << c.name;
    }
    if (!c.wantFailCode.empty()) {
      const Json failed = f.only(kFail);
      EXPECT_EQ(failed["evidence"], Json({{"code", c.wantFailCode}})) << c.name;
      EXPECT_EQ(failed["retryable"], c.wantRetryable) << c.name;
      EXPECT_EQ(failed["actor_uuid"], "broker-1") << c.name;
      EXPECT_EQ(failed["lease_uuid"], "glease-1") << c.name;
    }
  }
}

// post-receive runs once the refs are updated, so the push itself succeeds and is recorded as
// pushed before the hook's change is noticed. What the second read-back finds then decides:
// another id is confirmed as observed, while a missing ref is reported as a failure.
TEST(GitPublisherTest, SecondReadBackIsTheOutcomeAfterAnAcceptedPush) {
  struct Case {
    std::string name;
    std::string postReceive;  // what the remote does right after accepting
    std::string wantError;
    bool wantConfirmBase;
  } cases[] = {
      {"moved elsewhere", "git update-ref refs/heads/feature/one BASE", "", true},
      {"deleted", "git update-ref -d refs/heads/feature/one", "post_push_ref_absent", false},
  };
  for (const auto& c : cases) {
    PublisherFixture f;
    std::string hook = c.postReceive;
    // The id of base differs per fixture, so the placeholder is filled in here. The hook file must
    // be executable, or Git ignores it.
    if (const size_t at = hook.find("BASE"); at != std::string::npos) hook.replace(at, 4, f.base);
    testkit::writeFile(f.bare + "/hooks/post-receive", "#!/bin/sh\n" + hook + "\n", 0755);
    f.offer(f.attempt());
    auto polled = f.publisher->PollOnce(timedCtx(60s));
    EXPECT_EQ(polled.error ? runner::diagnosticCode(*polled.error) : "", c.wantError) << c.name;
    EXPECT_EQ(f.only(kPushRecord)["outcome"], "pushed") << c.name;
    if (c.wantConfirmBase) {
      EXPECT_EQ(f.only(kConfirm)["observed_remote_oid"], f.base) << c.name;
    } else {
      EXPECT_TRUE(f.api.starts(kConfirm).empty()) << c.name;
      EXPECT_EQ(f.only(kFail)["evidence"]["code"], "post_push_ref_absent") << c.name;
    }
  }
}

// A failing pre-receive hook rejects the push before any ref changes, and Git relays the hook's
// stderr with the prefix "remote: ". The GH006 text has to yield a policy failure that is not
// retryable and names the repository owner. No push is recorded.
TEST(GitPublisherTest, RefusedPushIsReportedWithItsClass) {
  PublisherFixture f;
  testkit::writeFile(f.bare + "/hooks/pre-receive",
                     "#!/bin/sh\necho 'error: GH006: Protected branch update failed.' >&2\nexit 1\n", 0755);
  f.offer(f.attempt());
  auto polled = f.publisher->PollOnce(timedCtx(60s));
  ASSERT_TRUE(polled.error);
  EXPECT_EQ(runner::diagnosticCode(*polled.error), "push_declined_by_remote_policy");
  // A reported failure is handled work: the tick that reported it does not back off.
  EXPECT_TRUE(polled.worked);
  const Json failed = f.only(kFail);
  EXPECT_EQ(failed["failure_class"], "policy");
  EXPECT_EQ(failed["retryable"], false);
  EXPECT_EQ(failed["required_action"]["owner"], "repository_owner");
  EXPECT_EQ(failed["failure_reason"],
            "the Git provider declined the push under a branch protection rule, ruleset or server hook");
  EXPECT_EQ(failed["evidence"]["code"], "push_declined_by_remote_policy");
  // Git's output lines are joined with " | ", and the remote's path, together with its closing
  // quote, is replaced by [redacted].
  EXPECT_EQ(failed["evidence"]["git_output"],
            "! " + f.head +
                ":refs/heads/feature/one [remote rejected] (pre-receive hook declined) | remote: error: "
                "GH006: Protected branch update failed. | error: failed to push some refs to '[redacted]");
  EXPECT_TRUE(f.api.starts(kPushRecord).empty());
  EXPECT_EQ(f.remoteRef("refs/heads/feature/one"), "");
}

// With the remote gone, nothing can be learnt about the ref, so neither a confirmation nor a
// failure is sent. A freshly claimed attempt is recorded with the outcome unknown; one already
// marked pushed keeps that record and is only deferred.
TEST(GitPublisherTest, UnreadableRemoteIsRecordedUnknownOrDeferred) {
  for (const std::string state : {"claimed", "pushed"}) {
    PublisherFixture f;
    std::filesystem::remove_all(f.bare);
    auto a = f.attempt();
    a.state = state;
    f.offer(a);
    auto polled = f.publisher->PollOnce(timedCtx(60s));
    ASSERT_TRUE(polled.error) << state;
    EXPECT_TRUE(f.api.starts(kConfirm).empty()) << state;
    EXPECT_TRUE(f.api.starts(kFail).empty()) << state;
    if (state == "claimed") {
      EXPECT_EQ(runner::diagnosticCode(*polled.error), "git_delivery_result_unknown");
      EXPECT_EQ(sorted(f.only(kPushRecord)),
                sorted(Json::parse(R"({"attempt_uuid":"attempt-1","broker_uuid":"broker-1","lease_uuid":"glease-1",)"
                                   R"("outcome":"unknown","evidence":{"code":"readback_unavailable","transport":"git",)"
                                   R"("transport_result":"indeterminate"}})")));
    } else {
      EXPECT_EQ(runner::diagnosticCode(*polled.error), "git_delivery_readback_deferred");
      EXPECT_TRUE(f.api.starts(kPushRecord).empty());
    }
  }
}

// Without a delivery binding, and with portable publication not enabled, the poll has nothing it
// could deliver and must not even claim. The adoption tests below use the same binding but enable
// portable publication, and there a claim is made.
TEST(GitPublisherTest, NothingToDeliverMakesNoCall) {
  PublisherFixture f(PublisherFixture::Binding::None);
  auto polled = f.publisher->PollOnce(timedCtx(60s));
  ASSERT_FALSE(polled.error) << polled.error->text();
  EXPECT_FALSE(polled.worked);
  EXPECT_TRUE(f.api.starts().empty());
}

TEST(GitPublisherTest, InstanceFieldRefusedOnceIsNeverSentAgain) {
  PublisherFixture f;
  ASSERT_TRUE(f.publisher->BindIdentity("broker-1", "instance-1"));
  WorkflowScript claim;
  claim.respond = [](const Json& in) {
    if (in.contains("runner_instance_uuid")) {
      return std::vector<fakes::FakeState>{
          {"failed", true, "failed", Json{{"error", "unknown field runner_instance_uuid"}}}};
    }
    return std::vector<fakes::FakeState>{{"completed", true, "success", Json{{"claimed", false}}}};
  };
  f.api.script(kClaim, claim);
  ASSERT_FALSE(f.publisher->PollOnce(timedCtx(60s)).error);
  ASSERT_FALSE(f.publisher->PollOnce(timedCtx(60s)).error);
  const auto claims = f.api.starts(kClaim);
  // Two polls make three claims: the first sends the instance field, is refused and repeats the
  // claim without it; the second poll leaves the field out from the start.
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0].initialData["runner_instance_uuid"], "instance-1");
  EXPECT_FALSE(claims[1].initialData.contains("runner_instance_uuid"));
  EXPECT_FALSE(claims[2].initialData.contains("runner_instance_uuid"));
}

// "-b" starts with a dash and "bad id" contains a space; each is refused with an error before it
// can serve as an identity.
TEST(GitPublisherTest, ConstructionAndBindingRefuseBadIdentities) {
  PublisherFixture f;
  EXPECT_EQ(testkit::errorText(runner::delivery::GitPublisher::create(nullptr, f.store.get(), &*f.registry, "b")),
            "git delivery control plane, store, and registry are required");
  EXPECT_EQ(testkit::errorText(runner::delivery::GitPublisher::create(&f.control, f.store.get(), &*f.registry, "-b")),
            "git delivery broker UUID must be a safe opaque identifier");
  EXPECT_EQ(testkit::errorText(f.publisher->BindIdentity("broker-1", "bad id")),
            "git delivery identities must be safe opaque identifiers");
}

// The provider's HTTP Git server wanting the leased token.
struct ProviderFixture {
  testkit::TempDir srv;
  rp::GitDeliveryCredential credential = wf::gitCredential();
  // Built from credential.token, so the credential must be declared first. The server then expects
  // the very token that the credential lease hands to the publisher.
  fakes::GitHttpServer provider{srv.str(), {.user = "x-access-token", .token = credential.token}};
  std::string remote = srv.join("acme/widgets.git");

  ProviderFixture() {
    std::filesystem::create_directories(srv.join("acme"));
    testkit::runGitIn(srv.str(), {"init", "--quiet", "--bare", remote});
    // Allows pushes to this repository over HTTP.
    testkit::runGitIn(remote, {"config", "http.receivepack", "true"});
  }
  // Points the transport at the local server, so attempts for provider "github" stay on this
  // machine. Tests create this fixture before PublisherFixture, which keeps the server running
  // until the publisher is gone.
  std::shared_ptr<runner::delivery::GitDeliveryTransport> transport() const {
    return std::make_shared<runner::delivery::GitCLIDeliveryTransport>(provider.baseURL());
  }
};

TEST(GitPublisherTest, LeasesACredentialAndPushesToTheProvider) {
  ProviderFixture p;
  PublisherFixture f(PublisherFixture::Binding::Delivery, p.transport());
  f.api.script("github.git.credential-lease", WorkflowScript::completed(base::json::toValue(p.credential)));
  auto a = f.attempt();
  a.binding->provider = "github";
  f.offer(a);
  auto polled = f.publisher->PollOnce(timedCtx(60s));
  ASSERT_FALSE(polled.error) << polled.error->text();
  EXPECT_EQ(testkit::runGitIn(p.remote, {"rev-parse", "refs/heads/feature/one"}), f.head + "\n");
  EXPECT_EQ(f.remoteRef("refs/heads/feature/one"), "");  // the local remote is not used
  EXPECT_EQ(sorted(f.only("github.git.credential-lease")),
            sorted(Json::parse(R"({"attempt_uuid":"attempt-1","broker_uuid":"broker-1","lease_uuid":"glease-1"})")));
  EXPECT_EQ(f.only(kConfirm)["observed_remote_oid"], f.head);
  // The token may reach Git but not the control plane, so the body of every recorded workflow call
  // is searched for it.
  for (const auto& start : f.api.starts()) EXPECT_EQ(start.body.find(p.credential.token), std::string::npos);
}

// A refused lease may succeed later and is retryable. A credential scoped to acme/other is not,
// because this attempt delivers to another repository. In both cases the server has seen no
// request at all.
TEST(GitPublisherTest, CredentialProblemsAreReportedBeforeAnyGitCommand) {
  struct Case {
    std::string name;
    WorkflowScript lease;
    std::string code;
    bool retryable;
  } cases[] = {
      {"lease refused", WorkflowScript::failed("credential broker offline"), "git_credential_unavailable", true},
      {"wrong repository scope", WorkflowScript::completed(base::json::toValue([] {
         auto c = wf::gitCredential();
         c.scope = {"contents:write", "repository:acme/other"};
         return c;
       }())),
       "git_credential_scope_invalid", false},
  };
  for (const auto& c : cases) {
    ProviderFixture p;
    PublisherFixture f(PublisherFixture::Binding::Delivery, p.transport());
    f.api.script("github.git.credential-lease", c.lease);
    auto a = f.attempt();
    a.binding->provider = "github";
    f.offer(a);
    auto polled = f.publisher->PollOnce(timedCtx(60s));
    ASSERT_TRUE(polled.error) << c.name;
    EXPECT_EQ(runner::diagnosticCode(*polled.error), c.code) << c.name;
    const Json failed = f.only(kFail);
    EXPECT_EQ(failed["failure_class"], "credential") << c.name;
    EXPECT_EQ(failed["retryable"], c.retryable) << c.name;
    EXPECT_EQ(p.provider.requestCount(), 0u) << c.name;
  }
}

}  // namespace

namespace {

constexpr const char* kVerifyClaim = "ticket.coding-artifact.verification-claim";
constexpr const char* kVerifyComplete = "ticket.coding-artifact.verification-complete";

// Stands in for the artifact import: records the call and gives a head.
struct ScriptedRecoverer : runner::delivery::GitArtifactRecoverer {
  // Holds either a commit id or an error, so one type serves both successful and failed imports.
  // It imports nothing itself; the commit has to be in the repository already if a push is to
  // follow.
  base::Result<std::string> head;
  int calls = 0;
  explicit ScriptedRecoverer(base::Result<std::string> h) : head(std::move(h)) {}
  base::Result<std::string> Recover(const base::Context&, const std::string&, const rp::GitDeliveryAttempt&) override {
    ++calls;
    return head;
  }
};

Json artifactAnswer(rp::CodingArtifact a) { return Json{{"artifact", base::json::toValue(a)}}; }

// The verification claim answers the artifact in claimedState under the
// attempt's lease; the completion answers it verified.
void scriptVerification(fakes::FakeWorkflowAPI& api, rp::CodingArtifact artifact, const std::string& claimedState) {
  artifact.state = claimedState;
  artifact.verifier_uuid = "broker-1";
  artifact.verification_lease_uuid = "glease-1";
  artifact.verification_expires_at = "2099-01-01T00:00:00Z";
  api.script(kVerifyClaim, WorkflowScript::completed(artifactAnswer(artifact)));
  artifact.state = "verified";
  api.script(kVerifyComplete, WorkflowScript::completed(artifactAnswer(artifact)));
}

// A missing local branch leads to the artifact instead of a failure once portable publication is
// enabled. An artifact claimed as verifying needs one completion call, while an already verified
// one needs none. If the import fails, the verification is not completed and nothing is pushed.
TEST(GitPublisherTest, GoneLocalBranchIsRebuiltFromTheVerifiedArtifact) {
  struct Case {
    std::string name;
    std::string claimedState;
    bool recovered;
    size_t completions;
  };
  const Case cases[] = {
      {"available", "verifying", true, 1},
      {"already verified", "verified", true, 0},
      {"import failed", "verifying", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublisherFixture f;
    // Deletes only the name: the commit stays reachable from the checked-out branch, so it can
    // still be pushed after the scripted import.
    f.work.git({"branch", "-D", "feature/one"});
    auto recoverer = std::make_shared<ScriptedRecoverer>(c.recovered ? base::Result<std::string>(f.head)
                                                                     : base::fail("git artifact bundle digest or size mismatch"));
    ASSERT_TRUE(f.publisher->enablePortablePublication(recoverer, &f.control));
    auto attempt = wf::attemptWithArtifact(base::now());
    attempt.binding->provider = "local";
    attempt.requested_head_oid = f.head;
    attempt.artifact->head_oid = f.head;
    f.offer(attempt);
    scriptVerification(f.api, *attempt.artifact, c.claimedState);

    auto polled = f.publisher->PollOnce(timedCtx(60s));
    EXPECT_EQ(recoverer->calls, 1);
    EXPECT_EQ(f.api.starts(kVerifyComplete).size(), c.completions);
    // Enabling portable publication adds the second capability to the claim; the other tests see
    // only the first.
    EXPECT_EQ(f.api.starts(kClaim)[0].initialData["broker_capabilities"],
              Json::parse(R"(["github-repository-scoped-git-credential-v1","portable-git-artifact-v1"])"));
    EXPECT_EQ(sorted(f.only(kVerifyClaim)),
              sorted(Json::parse(R"({"artifact_uuid":"artifact-1","verifier_uuid":"broker-1",)"
                                 R"("lease_uuid":"glease-1","lease_seconds":120})")));
    if (c.recovered) {
      ASSERT_FALSE(polled.error) << polled.error->text();
      EXPECT_EQ(f.remoteRef("refs/heads/feature/one"), f.head + "\n");
      EXPECT_TRUE(f.api.starts(kFail).empty());
    } else {
      ASSERT_TRUE(polled.error);
      EXPECT_EQ(runner::diagnosticCode(*polled.error), "portable_artifact_recovery_failed");
      EXPECT_EQ(f.remoteRef("refs/heads/feature/one"), "");
      // The recoverer's own message about the digest is not passed on; the control plane gets a
      // fixed sentence and a code.
      EXPECT_EQ(f.only(kFail)["failure_reason"], "the portable Git artifact could not be recovered");
      EXPECT_EQ(f.only(kFail)["evidence"], Json::parse(R"({"code":"portable_artifact_recovery_failed"})"));
    }
  }
}

TEST(GitPublisherTest, PortablePublicationNeedsBothParts) {
  PublisherFixture f;
  auto noRecoverer = f.publisher->enablePortablePublication(nullptr, &f.control);
  ASSERT_FALSE(noRecoverer);
  EXPECT_EQ(noRecoverer.error().text(), "git artifact recoverer is required");
  auto noVerification =
      f.publisher->enablePortablePublication(std::make_shared<ScriptedRecoverer>(std::string("x")), nullptr);
  ASSERT_FALSE(noVerification);
  EXPECT_EQ(noVerification.error().text(), "git artifact verification control plane is required");
}

// Hands out a bundle exported from the fixture's work repository.
struct ExportedMaterial : runner::artifacts::GitArtifactMaterialSource {
  std::string bundle, manifest;
  int cleanups = 0;
  base::Result<runner::artifacts::GitArtifactMaterial> Materialize(const base::Context&,
                                                                   const rp::CodingArtifact&) override {
    return runner::artifacts::GitArtifactMaterial{bundle, manifest, [this]() -> base::Result<> {
                                                    ++cleanups;
                                                    return {};
                                                  }};
  }
};

// The full adoption path with the real recoverer: claim without a binding key, verify the
// artifact, import its bundle into a new workspace, lease a credential and push over HTTP. The
// work repository is registered but has no delivery binding.
TEST(GitPublisherTest, UnboundAttemptIsAdoptedAndPublishedFromItsArtifact) {
  ProviderFixture p;
  PublisherFixture f(PublisherFixture::Binding::None, p.transport());
  // The provider holds the base the artifact was cut against.
  f.work.git({"push", "--quiet", p.remote, f.base + ":refs/heads/main"});
  auto source = std::make_shared<ExportedMaterial>();
  source->bundle = f.tmp.join("artifact.bundle");
  const gitartifact::Identity identity{"artifact-1", "org-1",  "repo-1", "work-1", "delivery-1", "session-1",
                                       "execution-1", "lease-1", "sha1",  f.base,   f.head};
  auto exported = MUST(gitartifact::Exporter{}.Export(timedCtx(60s), f.work.dir(), source->bundle, identity));
  source->manifest = exported.ManifestJSON;
  ASSERT_TRUE(f.publisher->enablePortablePublication(
      std::make_shared<runner::delivery::TrustedGitArtifactRecoverer>(source), &f.control));

  auto attempt = wf::attemptWithArtifact(base::now());
  attempt.requested_head_oid = f.head;
  // A reference into the attempt, so these values reach the publisher. They must be set before
  // offer and scriptVerification, as both work on copies.
  auto& artifact = *attempt.artifact;
  artifact.base_oid = f.base;
  artifact.head_oid = f.head;
  artifact.manifest_sha256 = exported.ManifestSHA256;
  artifact.artifact_sha256 = exported.Manifest.bundle_sha256;
  artifact.size_bytes = exported.Manifest.bundle_size_bytes;
  artifact.object_count = exported.Manifest.object_count;
  artifact.uncompressed_bytes = exported.Manifest.uncompressed_bytes;
  f.offer(attempt);
  f.api.script("github.git.credential-lease", WorkflowScript::completed(base::json::toValue(p.credential)));
  scriptVerification(f.api, artifact, "verifying");

  auto polled = f.publisher->PollOnce(timedCtx(60s));
  ASSERT_FALSE(polled.error) << polled.error->text();
  EXPECT_TRUE(polled.worked);
  EXPECT_EQ(testkit::runGitIn(p.remote, {"rev-parse", "refs/heads/feature/one"}), f.head + "\n");
  EXPECT_EQ(sorted(f.only(kClaim)),
            sorted(Json::parse(R"({"broker_uuid":"broker-1","lease_uuid":"lease-1","lease_seconds":120,)"
                               R"("broker_capabilities":["github-repository-scoped-git-credential-v1",)"
                               R"("portable-git-artifact-v1"]})")));
  EXPECT_EQ(f.only(kVerifyClaim)["artifact_uuid"], "artifact-1");
  EXPECT_EQ(f.only(kVerifyComplete)["manifest_sha256"], exported.ManifestSHA256);
  EXPECT_EQ(f.only(kConfirm)["observed_remote_oid"], f.head);
  EXPECT_TRUE(f.api.starts(kFail).empty());
  EXPECT_EQ(source->cleanups, 1);
  // The workspace is named after the attempt under the allowed root, and has to be gone after a
  // successful publication.
  EXPECT_FALSE(std::filesystem::exists(f.tmp.join("repos/publication-attempt-1")));
}

// Whoever can write the first allowed root may plant the adoption workspace's
// name as a link: the runner must not make its target private nor write a
// repository into it.
TEST(GitPublisherTest, AdoptionNeverFollowsALinkAtItsWorkspace) {
  PublisherFixture f(PublisherFixture::Binding::None);
  ASSERT_TRUE(f.publisher->enablePortablePublication(std::make_shared<ScriptedRecoverer>(f.head), &f.control));
  const std::string victim = f.tmp.join("victim");
  std::filesystem::create_directory(victim);
  // Set explicitly, because the mode given by create_directory depends on the umask and the check
  // below compares the exact bits.
  std::filesystem::permissions(victim, std::filesystem::perms(0755));
  std::filesystem::create_directory_symlink(victim, f.tmp.join("repos/publication-attempt-1"));
  f.offer(wf::attemptWithArtifact(base::now()));

  auto polled = f.publisher->PollOnce(timedCtx(60s));
  ASSERT_TRUE(polled.error);
  EXPECT_EQ(runner::diagnosticCode(*polled.error), "publication_workspace_unavailable");
  EXPECT_EQ(std::filesystem::status(victim).permissions(), std::filesystem::perms(0755));
  EXPECT_TRUE(std::filesystem::is_empty(victim));
  // The refusal also leaves the link itself in place, neither removed nor replaced by a directory.
  EXPECT_TRUE(std::filesystem::is_symlink(f.tmp.join("repos/publication-attempt-1")));
}

// Adoption needs both a remote provider and a portable artifact. Each case lacks one of them, and
// the poll must report that to the control plane before it claims any verification.
TEST(GitPublisherTest, UnadoptableAttemptsAreReportedWithTheirOutcome) {
  struct Case {
    std::string name;
    std::string provider;
    bool artifact;
    std::string code;
  } cases[] = {
      {"local provider", "local", true, "adoption_requires_remote_provider"},
      {"no artifact", "github", false, "adoption_requires_portable_artifact"},
  };
  for (const auto& c : cases) {
    PublisherFixture f(PublisherFixture::Binding::None);
    ASSERT_TRUE(f.publisher->enablePortablePublication(std::make_shared<ScriptedRecoverer>(f.head), &f.control));
    auto attempt = c.artifact ? wf::attemptWithArtifact(base::now()) : wf::attempt();
    attempt.binding->provider = c.provider;
    f.offer(attempt);
    auto polled = f.publisher->PollOnce(timedCtx(60s));
    ASSERT_TRUE(polled.error) << c.name;
    EXPECT_EQ(runner::diagnosticCode(*polled.error), c.code) << c.name;
    EXPECT_EQ(f.only(kFail)["evidence"]["code"], c.code) << c.name;
    EXPECT_TRUE(f.api.starts(kVerifyClaim).empty()) << c.name;
  }
}

}  // namespace
