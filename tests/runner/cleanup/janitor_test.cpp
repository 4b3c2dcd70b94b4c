/*
 * Exercises the delivery cleanup janitor against real Git repositories, a SQLite store and a fake
 * control plane. JanitorFixture prepares a finished, acknowledged execution; a test then offers a
 * cleanup task for one owner (workspace, local_ref, outbox or published_ref), polls until that
 * owner's queue is claimed, and compares what the control plane received with what is left on
 * disk. Order matters: the fixture's credential and offers must be in place before the poll that
 * uses them, and a changed transport takes effect only after build() creates a new janitor.
 * ScriptedTransport replaces the Git command line where a test needs read-backs and deletion
 * results that disagree.
 */
#include "runner/cleanup/janitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/json.h"
#include "fakes/cleanup_control_plane.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "runner/state/store_fixture.h"
#include "runnerprotocol/worker_fixtures.h"
#include "testkit/background.h"
#include "testkit/git_repo.h"
#include "testkit/manual_clock.h"
#include "testkit/records.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace rp = runnerprotocol;
namespace wf = worker_fixtures;
using fakes::Json;
using runner::cleanup::DeliveryCleanupJanitor;
using testkit::ctx;
using testkit::real;

// Forty bytes without spaces, a form Bind accepts; the Bind test shows 31 bytes, 257 bytes and an
// embedded space being refused.
const std::string kJanitorToken = std::string(40, 't');

// The initial data the control plane received has its keys sorted; compare
// without regard to key order.
std::string unordered(const Json& v) { return nlohmann::json::parse(v.dump()).dump(); }

// SHA-256 over the fields joined by 0x1F, computed outside the code with
//   python3 -c "import hashlib; print(hashlib.sha256('\x1f'.join([...]).encode()).hexdigest())"
constexpr const char* kWorkspaceDeleted = "eaf5fa6806d33b799216e8566351d66a407f800e743dcbfa498ece444538bac8";
// The same owner and target as above yield a different digest when the worktree was already gone,
// so the two outcomes cannot be mistaken for one another.
constexpr const char* kWorkspaceAbsent = "5c8ed44948e66231d8ccbf08fa380039a710607118f85cd2fb5c530bfc792768";
constexpr const char* kLocalRefDeleted = "3a1af96b58696d26aa19ec706f9881c63f3d4de65c532bac38b1318b1f05e1ef";
// This digest and the next belong to a target whose expected oid is wf::kHead40, which the
// scripted cases pass. The end-to-end test offers a real commit instead and checks just the
// outcome.
constexpr const char* kPublishedDeleted = "70bbcc275901713e991ec54e63b436dc0a8e73517e81e33baac9c6a63cf8b5b4";
constexpr const char* kPublishedAbsent = "02baa095ab44ab7cb3774816de2ce91f00de832bfa8a97f1a18b8c783c249afc";

// A published-ref transport driven by the test: scripted read-backs and
// deletion results, every call recorded.
class ScriptedTransport final : public runner::cleanup::PublishedRefTransport {
 public:
  // Must hold at least one entry before a poll reaches ReadRef, which takes the front without
  // checking. An empty optional means the ref is absent; an error means the read itself failed.
  std::vector<base::Result<std::optional<std::string>>> reads;  // in order
  base::Result<> deletion;
  std::vector<std::string> calls;
  // Set by ReadRef alone, so it shows that the leased credential reached the transport even in
  // cases that never get as far as a deletion.
  std::string tokenSeen;

  base::Result<std::optional<std::string>> ReadRef(const base::Context&, std::string_view, std::string_view ref,
                                                   const runner::cleanup::PushCredential& c) override {
    // Recorded before the result is chosen, so a scripted read failure still leaves a trace in
    // calls.
    calls.push_back("read " + std::string(ref));
    tokenSeen = c.remote.token;
    auto next = reads.front();
    // The last entry stays in place and answers every later read. With two entries, the first read
    // gets the first and the second read, as well as any after it, gets the second.
    if (reads.size() > 1) reads.erase(reads.begin());
    return next;
  }
  // Leaves reads untouched: a successful deletion does not make the ref look absent, and a failed
  // one does not keep it present. That independence lets a test set the push result against the
  // read-back.
  base::Result<> DeleteExact(const base::Context&, std::string_view, std::string_view ref, std::string_view oid,
                             const runner::cleanup::PushCredential&) override {
    calls.push_back("delete " + std::string(ref) + " " + std::string(oid));
    return deletion;
  }
};

// A registered delivery repository ("repo-1", key "key-1", remote "origin"
// a bare repository on disk) with a terminally acknowledged assignment whose
// worktree "worktree-1" on "feature/one" holds one work commit that was
// published to the remote; one acknowledged outbox event of its execution.
struct JanitorFixture {
  // Declared first because the initializers of repo and remote build their paths from it, and
  // because members are destroyed in reverse order, so the directory object outlives the store and
  // repositories that use it.
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.join("roots/repo")};
  std::string remote = tmp.join("hosted.git");
  std::string base, head;
  std::shared_ptr<runner::state::Store> store;
  std::shared_ptr<runner::repositories::Registry> registry;
  std::shared_ptr<runner::worktrees::WorktreeManager> worktrees;
  // Has to precede plane, which is constructed on it, and control, whose initializer already needs
  // its URL.
  fakes::FakeWorkflowAPI api;
  fakes::FakeCleanupControlPlane plane{api};
  std::shared_ptr<runner::controlplane::WorkflowControlPlane> control =
      std::make_shared<runner::controlplane::WorkflowControlPlane>(
          runner::controlplane::wrapWorkflowClient(workflowapi::Client::NewClient(api.url(), "api-token")));
  // The initializer calls a member function that copies remote, so remote must stay declared above
  // this member.
  std::shared_ptr<runner::cleanup::PublishedRefTransport> transport = cliTransport();
  // The clock the janitor checks a credential's expiry on.
  std::shared_ptr<testkit::ManualClock> clock = std::make_shared<testkit::ManualClock>();
  std::shared_ptr<DeliveryCleanupJanitor> janitor;
  rp::Assignment assignment = testkit::probeAssignment();

  // The command-line transport, reaching the provider's "acme/widgets" at
  // the bare repository on disk.
  std::shared_ptr<runner::cleanup::PublishedRefTransport> cliTransport() const {
    // The resolver captures the remote path by value and therefore does not depend on the
    // fixture's lifetime.
    auto cli = std::make_shared<runner::cleanup::GitCLIPublishedRefTransport>();
    cli->remoteResolver = [url = remote](std::string_view provider,
                                         std::string_view repository) -> base::Result<std::string> {
      // Any other provider or repository becomes an error instead of an address, so a janitor that
      // passed on the wrong names could not reach the bare repository.
      if (provider != "github" || repository != "acme/widgets") return base::fail("unexpected provider repository");
      return url;
    };
    return cli;
  }

  // The steps build on each other: the repository gets its first commit and remote before it is
  // registered, the worktree is provisioned from that registration, and the work commit exists
  // before its oid is stored as the head. The janitor comes last, once the store describes a
  // finished execution.
  JanitorFixture() {
    base = repo.commitFile("a.txt", "one\n");
    repo.git({"config", "talvendo.repositoryFingerprint", "fp-1"});
    testkit::runGitIn(tmp.str(), {"init", "-q", "--bare", remote});
    repo.git({"remote", "add", "origin", remote});
    store = std::make_shared<runner::state::Store>(*runner::state::Store::open(tmp.join("runner.db")));
    // The allowed root is the directory above the repository, which is why a test can add a second
    // repository beside it and register that too.
    registry = std::make_shared<runner::repositories::Registry>(
        *runner::repositories::Registry::create(*store, {tmp.join("roots")}));
    auto configured = registry->configureDelivery(ctx(), "repo-1", real(repo.dir()), "key-1", "origin");
    EXPECT_TRUE(configured) << configured.error().text();
    worktrees = *runner::worktrees::WorktreeManager::create(tmp.join("worktrees"));
    // Set before Provision and saveClaim so that the worktree and the stored claim start from the
    // same commit.
    assignment.base_oid = base;
    auto snap = worktrees->Provision(ctx(), *configured, assignment);
    EXPECT_TRUE(snap) << snap.error().text();
    testkit::writeFile(worktree() + "/b.txt", "work\n");
    testkit::runGitIn(worktree(), {"add", "b.txt"});
    testkit::runGitIn(worktree(), {"commit", "-q", "-m", "work"});
    // rev-parse ends its output with a newline; taking 40 characters leaves the bare SHA-1 that
    // targets and stored rows are compared with.
    head = testkit::runGitIn(worktree(), {"rev-parse", "HEAD"}).substr(0, 40);
    testkit::runGitIn(worktree(), {"push", "-q", remote, "HEAD:refs/heads/feature/one"});
    EXPECT_TRUE(store->saveClaim(ctx(), assignment));
    // These values form the state in which cleanup is allowed. The refusal cases start from it and
    // spoil one condition at a time, for example by setting the terminal acknowledgement back to
    // 0.
    EXPECT_TRUE(store->updateAssignment(ctx(), "execution-1",
                                        {.Phase = "completed",
                                         .WorktreePath = worktree(),
                                         .HeadOID = head,
                                         .CleanupState = "retained",
                                         .TerminalAcknowledged = true}));
    // Queued and then acknowledged, which leaves one outbox row whose payload the outbox cleanup
    // can reduce.
    auto event = store->queueCompletion(ctx(), "execution-1", storetest::completion("execution-1", "completed"));
    EXPECT_TRUE(event && store->acknowledgeOutbox(ctx(), event->ID));
    build();
  }

  // Must be called again after transport is replaced, since the existing janitor was given the
  // earlier pointer. The new janitor also starts unbound, hence the Bind here.
  void build() {
    janitor = *DeliveryCleanupJanitor::create(control, store, registry, worktrees, transport, clock);
    EXPECT_TRUE(janitor->Bind("instance-1", "broker-1", kJanitorToken));
  }
  std::string worktree() const { return worktrees->root() + "/worktree-1"; }
  std::string db() const { return tmp.join("runner.db"); }

  rp::DeliveryCleanupTarget localTarget() const {
    return {.repository_uuid = "repo-1",
            .work_uuid = "work-1",
            .executor_uuid = "instance-1",
            .worktree_uuid = "worktree-1",
            .branch_ref = "refs/heads/feature/one",
            .expected_oid = head};
  }
  // An empty oid stands for the fixture's head. Unlike the local target, this one names a binding
  // and a target branch and carries no executor or worktree.
  rp::DeliveryCleanupTarget publishedTarget(std::string oid = "") const {
    return {.binding_uuid = "binding-1",
            .repository_uuid = "repo-1",
            .work_uuid = "work-1",
            .branch_ref = "refs/heads/feature/one",
            .target_ref = "refs/heads/main",
            .expected_oid = oid.empty() ? head : oid};
  }
  // Every offer reuses the task id task-1, so tests that offer several tasks tell them apart by
  // owner and claim id.
  void offer(const std::string& owner, const rp::DeliveryCleanupTarget& target) {
    rp::DeliveryCleanupTask task{.cleanup_task_uuid = "task-1",
                                 .organization_uuid = "org-1",
                                 .delivery_uuid = "delivery-1",
                                 .owner = owner,
                                 .target = target};
    Json json = base::json::toValue(task);
    json.erase("state");
    plane.offer(json);
  }
  void offerLocal(const std::string& owner) { offer(owner, localTarget()); }
  // Without this call the control plane grants no lease and a published_ref task fails with
  // published_ref_credential_unavailable.
  void leaseCredential() {
    auto credential = wf::cleanupCredential(base::now());
    plane.leaseCleanupCredential(base::json::toValue(credential));
  }
  // Polls until the janitor has served the owner's queue once.
  base::Result<bool> pollOwner(const std::string& owner) {
    // With one binding key there are four queues, so eight polls cover two full rounds. Results of
    // polls that land on other owners are dropped.
    for (int i = 0; i < 8; ++i) {
      // Comparing the count before and after makes sure the last claim came from this poll and is
      // not left over from an earlier one.
      const size_t before = plane.claims().size();
      auto polled = janitor->PollOnce(ctx());
      const auto claims = plane.claims();
      // The poll's own result is handed back, errors included, so callers can assert on a failed
      // cleanup as well as on a successful one.
      if (claims.size() > before && claims.back()["owner"] == owner) return polled;
    }
    ADD_FAILURE() << "no claim for " << owner;
    return false;
  }
  // Needs at least one accepted completion; call it after a poll that is known to have succeeded.
  Json lastAcknowledgement() const { return plane.completions().back()["acknowledgement"]; }
  std::string lastAcknowledgementText() const { return unordered(lastAcknowledgement()); }
  // for-each-ref prints the oid and a newline when the ref exists and nothing when it does not, so
  // a deleted ref reads as an empty string without a Git error.
  std::string remoteRef() const {
    return testkit::runGitIn(remote, {"for-each-ref", "--format=%(objectname)", "refs/heads/feature/one"});
  }
  bool branchExists() const { return !repo.git({"branch", "--list", "feature/one"}).empty(); }
  // The query output keeps its trailing newline, which is why tests compare with "cleaned\\n".
  std::string cleanupState() const {
    return storetest::sqlite3(db(), "SELECT cleanup_state FROM assignments WHERE runner_execution_uuid='execution-1'");
  }
};

// A null registry makes create return an error, so the mistake shows up at construction and not
// during a later poll.
TEST(DeliveryCleanupJanitorTest, RefusesAMissingPart) {
  JanitorFixture f;
  auto made = DeliveryCleanupJanitor::create(f.control, f.store, nullptr, f.worktrees, f.transport);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "delivery cleanup control, store, registry and worktrees are required");
}

TEST(DeliveryCleanupJanitorTest, BindRefusesAnInvalidAuthorityAndAnUnboundJanitorClaimsNothing) {
  struct Case {
    const char* name;
    std::string worker, broker, token;
  };
  const Case cases[] = {
      {"token of 31 bytes", "instance-1", "broker-1", std::string(31, 't')},
      {"token with a space", "instance-1", "broker-1", std::string(20, 't') + " " + std::string(20, 't')},
      {"token of 257 bytes", "instance-1", "broker-1", std::string(257, 't')},
      {"worker not opaque", "instance/1", "broker-1", kJanitorToken},
      {"broker empty", "instance-1", "", kJanitorToken},
  };
  JanitorFixture f;
  // Replaces the fixture's janitor, which build() had already bound; otherwise the final poll
  // would not show the unbound state.
  f.janitor = *DeliveryCleanupJanitor::create(f.control, f.store, f.registry, f.worktrees, f.transport);
  for (const auto& c : cases) {
    auto bound = f.janitor->Bind(c.worker, c.broker, c.token);
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error().text(), "delivery cleanup runner authority is invalid") << c.name;
  }
  // After five refused Bind calls the janitor is still unbound: a refusal leaves no partial
  // authority behind, and the poll ends before anything is started on the API.
  auto polled = f.janitor->PollOnce(ctx());
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().text(), "delivery cleanup janitor is not bound");
  EXPECT_TRUE(f.api.starts().empty());
}

TEST(DeliveryCleanupJanitorTest, QueuesTakeTurnsWithOnePublishedQueuePerBindingKey) {
  JanitorFixture f;
  // A second repository with the same key is refused by the store, so a
  // second key comes with a second repository.
  testkit::GitRepo other(f.tmp.join("roots/other"));
  other.commitFile("a.txt", "x\n");
  other.git({"config", "talvendo.repositoryFingerprint", "fp-2"});
  other.git({"remote", "add", "origin", f.remote});
  ASSERT_TRUE(f.registry->configureDelivery(ctx(), "repo-2", real(other.dir()), "key-2", "origin"));

  // Nothing is offered, so each poll claims from one queue and returns false. Five polls visit
  // workspace, local_ref, outbox and then published_ref once for key-1 and once for key-2.
  for (int i = 0; i < 5; ++i) {
    auto polled = f.janitor->PollOnce(ctx());
    ASSERT_TRUE(polled) << polled.error().text();
    EXPECT_FALSE(*polled);
  }
  const auto claims = f.plane.claims();
  ASSERT_EQ(claims.size(), 5u);
  const std::pair<const char*, const char*> want[] = {
      {"workspace", "558dd9b7f843f96dc17bf45ad21f930c133c70e835199ea960915bba5b522414"},
      {"local_ref", "a3a69934b3aa97c0091d4057888500624624a7452c5879a0e160fb3ddce8e3fb"},
      {"outbox", "4dcf32a679e427d332b7a44a606f5bece23027c41850efe33d3018f7fc1e1d31"},
      {"published_ref", "f3e43cb6e50a7cef573a56532df34a0cc00e1e29c97a220ea6d7beb85604453b"},
      {"published_ref", "a2c02c6f0a63b0d4b4c7ed5816061244997d67bbf0e42c82a7a7e8f8ffe6a157"},
  };
  // The two published_ref claims must carry different idempotency keys, since they ask different
  // queues although their owner is the same.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(claims[i]["owner"], want[i].first) << i;
    EXPECT_EQ(claims[i]["idempotency_key"], want[i].second) << i;
    EXPECT_EQ(claims[i]["worker_uuid"], "instance-1") << i;
    EXPECT_EQ(claims[i]["control_token"], kJanitorToken) << i;
    EXPECT_EQ(claims[i]["lease_seconds"], 300) << i;
  }
  // The binding key belongs to published_ref claims; a workspace claim omits the member instead of
  // sending it empty.
  EXPECT_FALSE(claims[0].contains("broker_binding_key"));
  EXPECT_EQ(claims[3]["broker_binding_key"], "key-1");
  EXPECT_EQ(claims[4]["broker_binding_key"], "key-2");
  // The sixth poll wraps round to the first queue.
  ASSERT_TRUE(f.janitor->PollOnce(ctx()));
  EXPECT_EQ(f.plane.claims().back()["owner"], "workspace");
}

// The owners are offered in the janitor's own turn order, so each one is served by the next poll.
// The workspace must also go first because the local branch is refused while its worktree has not
// been cleaned.
TEST(DeliveryCleanupJanitorTest, CleansEveryOwnerOverAFewClaimTicks) {
  JanitorFixture f;
  f.leaseCredential();
  f.offerLocal("workspace");
  auto polled = f.pollOwner("workspace");
  ASSERT_TRUE(polled) << polled.error().text();
  EXPECT_TRUE(*polled);
  EXPECT_FALSE(fs::exists(f.worktree()));
  EXPECT_EQ(f.cleanupState(), "cleaned\n");
  EXPECT_EQ(f.lastAcknowledgementText(),
            unordered(Json{{"outcome", "deleted"}, {"affected_count", 1}, {"tombstone_digest", kWorkspaceDeleted}}));
  const auto completion = f.plane.completions().back();
  EXPECT_EQ(completion["cleanup_task_uuid"], "task-1");
  EXPECT_EQ(completion["claim_uuid"], "claim-1");
  EXPECT_EQ(completion["worker_uuid"], "instance-1");

  f.offerLocal("local_ref");
  ASSERT_TRUE(f.pollOwner("local_ref"));
  EXPECT_FALSE(f.branchExists());
  EXPECT_EQ(f.lastAcknowledgementText(),
            unordered(Json{{"outcome", "deleted"}, {"affected_count", 1}, {"tombstone_digest", kLocalRefDeleted}}));

  f.offerLocal("outbox");
  ASSERT_TRUE(f.pollOwner("outbox"));
  // Minimizing keeps the outbox row and replaces its payload with an empty JSON object.
  EXPECT_EQ(storetest::sqlite3(f.db(), "SELECT CAST(payload_json AS TEXT) FROM outbox"), "{}\n");
  const auto outbox = f.lastAcknowledgement();
  EXPECT_EQ(outbox["outcome"], "minimized");
  EXPECT_EQ(outbox["affected_count"], 1);
  // Reclaimed bytes are checked only for being positive, and the digest only for its length: 64
  // hex characters, the size of a SHA-256.
  EXPECT_GT(outbox["bytes_reclaimed"].get<int64_t>(), 0);
  EXPECT_EQ(outbox["tombstone_digest"].get<std::string>().size(), 64u);

  f.offer("published_ref", f.publishedTarget());
  // Confirms that the branch is on the remote beforehand; without this the empty result after the
  // poll could come from a push that never happened.
  ASSERT_EQ(f.remoteRef(), f.head + "\n");
  ASSERT_TRUE(f.pollOwner("published_ref"));
  EXPECT_EQ(f.remoteRef(), "");
  EXPECT_EQ(f.lastAcknowledgement()["outcome"], "deleted");
  // This is the fourth claim of the test, after one each for workspace, local_ref and outbox,
  // hence claim-4. The lease request has to name that claim together with the broker given to
  // Bind.
  const auto lease = f.plane.cleanupLeases().back();
  EXPECT_EQ(unordered(lease), unordered(Json{{"cleanup_task_uuid", "task-1"},
                                             {"claim_uuid", "claim-4"},
                                             {"broker_uuid", "broker-1"},
                                             {"binding_uuid", "binding-1"}}));
  EXPECT_TRUE(f.plane.failures().empty());
}

TEST(DeliveryCleanupJanitorTest, RunnerLocalRefusalsAreReportedAndLeaveEverything) {
  // Lives outside the cases because the last one starts a process that must keep running while the
  // janitor polls. The loop resets it before building each fixture.
  std::optional<testkit::BackgroundProcess> alive;
  struct Case {
    const char* name;
    const char* owner;
    std::function<void(JanitorFixture&, rp::DeliveryCleanupTarget&)> arrange;
    const char* code;
  };
  // Each row changes one thing in an otherwise cleanable state, in the target or in the store, and
  // names the code it must produce. The first row changes nothing: its worktree simply still
  // exists.
  const Case cases[] = {
      {"local branch before its workspace", "local_ref", [](JanitorFixture&, rp::DeliveryCleanupTarget&) {},
       "workspace_cleanup_unconfirmed"},
      {"no local assignment", "workspace",
       [](JanitorFixture&, rp::DeliveryCleanupTarget& t) { t.work_uuid = "work-9"; }, "cleanup_assignment_missing"},
      {"another branch", "workspace",
       [](JanitorFixture&, rp::DeliveryCleanupTarget& t) { t.branch_ref = "refs/heads/feature/two"; },
       "cleanup_ownership_mismatch"},
      {"another head", "outbox", [](JanitorFixture& f, rp::DeliveryCleanupTarget& t) { t.expected_oid = f.base; },
       "cleanup_head_mismatch"},
      {"not acknowledged", "workspace",
       [](JanitorFixture& f, rp::DeliveryCleanupTarget&) {
         storetest::sqlite3(f.db(), "UPDATE assignments SET terminal_acknowledged = 0");
       },
       "cleanup_not_acknowledged"},
      // Its tool session did not stop, and a process of the run still lives.
      {"a run that may still write", "workspace",
       [&](JanitorFixture& f, rp::DeliveryCleanupTarget&) {
         // The stored error code marks a run whose session did not stop; the sleeping process then
         // carries the execution and worktree ids in its environment, which ties it to this run.
         storetest::sqlite3(f.db(), "UPDATE assignments SET last_error_code = 'runner_local_server_shutdown_failed'");
         alive.emplace(std::vector<std::string>{"/bin/sleep", "600"},
                       std::vector<std::string>{"QUARNEL_RUNNER_EXECUTION_UUID=execution-1",
                                                "QUARNEL_WORKTREE_UUID=worktree-1"});
       },
       "cleanup_run_alive"},
  };
  for (const auto& c : cases) {
    alive.reset();
    JanitorFixture f;
    auto target = f.localTarget();
    c.arrange(f, target);
    f.offer(c.owner, target);
    // Taken after arrange, so the later comparison shows only what the poll itself changed.
    const auto before = storetest::sqlite3(f.db(), "SELECT * FROM outbox");
    auto polled = f.pollOwner(c.owner);
    ASSERT_FALSE(polled) << c.name;
    // The caller gets one general code for every refusal, while the specific reason goes to the
    // control plane. For a missing assignment that report reads "trusted parent workspace cleanup
    // failed (cleanup_assignment_missing)".
    EXPECT_EQ(runner::diagnosticCode(polled.error()), "delivery_cleanup_failed") << c.name;
    EXPECT_EQ(runner::firstDiagnostic(polled.error())->Summary,
              "physical cleanup failed and was released for bounded retry")
        << c.name;
    const auto failures = f.plane.failures();
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_EQ(failures[0]["diagnostic_code"], c.code) << c.name;
    EXPECT_EQ(failures[0]["failure_reason"],
              std::string("trusted parent ") + c.owner + " cleanup failed (" + c.code + ")")
        << c.name;
    EXPECT_TRUE(fs::exists(f.worktree())) << c.name;
    EXPECT_TRUE(f.branchExists()) << c.name;
    EXPECT_EQ(storetest::sqlite3(f.db(), "SELECT * FROM outbox"), before) << c.name;
    EXPECT_TRUE(f.plane.completions().empty()) << c.name;
  }
}

TEST(DeliveryCleanupJanitorTest, RepeatedLocalCleanupsAcknowledgeAbsence) {
  JanitorFixture f;
  // Removes the worktree through the manager, bypassing the janitor, so the store still says
  // retained. The poll then has to report absence and also bring the stored state to cleaned.
  ASSERT_TRUE(f.worktrees->CleanupRetentionWorkspace(ctx(), *f.registry->resolve(ctx(), "repo-1"), f.localTarget()));
  f.offerLocal("workspace");
  ASSERT_TRUE(f.pollOwner("workspace"));
  EXPECT_EQ(f.lastAcknowledgementText(),
            unordered(Json{{"outcome", "absent"}, {"affected_count", 0}, {"tombstone_digest", kWorkspaceAbsent}}));
  EXPECT_EQ(f.cleanupState(), "cleaned\n");

  f.offerLocal("outbox");
  ASSERT_TRUE(f.pollOwner("outbox"));
  const auto first = f.lastAcknowledgement();
  f.offerLocal("outbox");
  ASSERT_TRUE(f.pollOwner("outbox"));
  const auto second = f.lastAcknowledgement();
  EXPECT_EQ(second["outcome"], "absent");
  EXPECT_EQ(second["affected_count"], 0);
  EXPECT_FALSE(second.contains("bytes_reclaimed"));
  // For the outbox the digest stays the same whether the payload was just minimized or had been
  // minimized before, unlike the workspace, where deleted and absent have separate digests.
  EXPECT_EQ(second["tombstone_digest"], first["tombstone_digest"]);
}

TEST(DeliveryCleanupJanitorTest, ARefusedCompletionIsDeferredAndTheRetryFindsTheWorktreeAbsent) {
  JanitorFixture f;
  // Only the first completion is refused, so the second attempt can be acknowledged.
  f.plane.refuseCompletions(1);
  f.offerLocal("workspace");
  auto polled = f.pollOwner("workspace");
  ASSERT_FALSE(polled);
  EXPECT_EQ(runner::diagnosticCode(polled.error()), "delivery_cleanup_completion_deferred");
  // The worktree is already gone when the completion is refused. No failure is reported for that
  // reason: the cleanup itself worked, and the repeated task settles it as absent.
  EXPECT_FALSE(fs::exists(f.worktree()));
  EXPECT_TRUE(f.plane.failures().empty());

  f.offerLocal("workspace");
  ASSERT_TRUE(f.pollOwner("workspace"));
  EXPECT_EQ(f.lastAcknowledgement()["outcome"], "absent");
}

TEST(DeliveryCleanupJanitorTest, APublishedRefThatMovedIsNotDeleted) {
  JanitorFixture f;
  f.leaseCredential();
  // commit-tree creates a commit on top of head with the same files and moves no local branch.
  // Only the remote ref changes, so the offered expected oid no longer matches it.
  const std::string moved =
      testkit::runGitIn(f.worktree(), {"commit-tree", "-m", "other", "-p", f.head, f.head + "^{tree}"}).substr(0, 40);
  testkit::runGitIn(f.worktree(), {"push", "-q", "-f", f.remote, moved + ":refs/heads/feature/one"});
  f.offer("published_ref", f.publishedTarget());
  auto polled = f.pollOwner("published_ref");
  ASSERT_FALSE(polled);
  EXPECT_EQ(f.plane.failures().back()["diagnostic_code"], "published_ref_moved");
  EXPECT_EQ(f.remoteRef(), moved + "\n");
}

// Drives the read, delete, read again sequence with scripted results. The second read decides: an
// empty one means deleted even after a failed push, the same oid means the deletion was not
// observed, another oid means the ref changed, and an error leaves the result indeterminate.
TEST(DeliveryCleanupJanitorTest, PublishedRefOutcomesFollowTheReadBackNotTheDeletion) {
  const std::string oid = wf::kHead40;
  const std::string other(40, '9');
  const auto failed = base::fail(base::Error("push rejected"));
  struct Case {
    const char* name;
    std::vector<base::Result<std::optional<std::string>>> reads;
    base::Result<> deletion;
    const char* outcome;  // completion outcome, or nullptr
    const char* code;     // failure code, or nullptr
    const char* tombstone;
  };
  // Rows that expect a failure leave out the last field, which aggregate initialization sets to
  // null; it is read only when an outcome is expected.
  const Case cases[] = {
      {"deleted although the push failed",
       {std::optional(oid), std::optional<std::string>()},
       failed,
       "deleted",
       nullptr,
       kPublishedDeleted},
      {"already absent", {std::optional<std::string>()}, {}, "absent", nullptr, kPublishedAbsent},
      {"still there", {std::optional(oid), std::optional(oid)}, failed, nullptr, "published_ref_delete_not_observed"},
      {"changed meanwhile",
       {std::optional(oid), std::optional(other)},
       {},
       nullptr,
       "published_ref_changed_during_delete"},
      {"first read fails", {base::fail(base::Error("network"))}, {}, nullptr, "published_ref_read_failed"},
      {"second read fails",
       {std::optional(oid), base::fail(base::Error("network"))},
       failed,
       nullptr,
       "published_ref_delete_indeterminate"},
  };
  for (const auto& c : cases) {
    JanitorFixture f;
    auto scripted = std::make_shared<ScriptedTransport>();
    scripted->reads = c.reads;
    scripted->deletion = c.deletion;
    f.transport = scripted;
    f.build();
    f.leaseCredential();
    f.offer("published_ref", f.publishedTarget(oid));
    auto polled = f.pollOwner("published_ref");
    // Checked before the outcome is looked at, so it covers the failing rows too: each of them
    // gets at least as far as the first read.
    EXPECT_EQ(scripted->tokenSeen, wf::cleanupCredential().token) << c.name;
    if (c.outcome != nullptr) {
      ASSERT_TRUE(polled) << c.name << ": " << polled.error().text();
      EXPECT_EQ(f.lastAcknowledgementText(),
                unordered(Json{{"outcome", c.outcome},
                               {"affected_count", std::string(c.outcome) == "deleted" ? 1 : 0},
                               {"tombstone_digest", c.tombstone}}))
          << c.name;
      continue;
    }
    ASSERT_FALSE(polled) << c.name;
    EXPECT_EQ(f.plane.failures().back()["diagnostic_code"], c.code) << c.name;
    // The token never reaches a report or an error text.
    EXPECT_EQ(polled.error().text().find("ghs_"), std::string::npos) << c.name;
    EXPECT_EQ(f.plane.failures().back().dump().find("ghs_"), std::string::npos) << c.name;
  }
}

// Credential and binding problems must be found before the transport is used, so each row has to
// end with no recorded call at all.
TEST(DeliveryCleanupJanitorTest, PublishedRefCleanupStopsBeforeTheRemoteWhenItsChecksFail) {
  struct Case {
    const char* name;
    std::function<void(JanitorFixture&)> arrange;
    const char* code;
  };
  const Case cases[] = {
      {"credential lease refused", [](JanitorFixture&) {}, "published_ref_credential_unavailable"},
      {"credential for another task",
       [](JanitorFixture& f) {
         // Valid apart from its task id: the offered task is task-1, so a credential for task-2
         // has the wrong scope.
         auto credential = wf::cleanupCredential(base::now());
         credential.cleanup_task_uuid = "task-2";
         f.plane.leaseCleanupCredential(base::json::toValue(credential));
       },
       "published_ref_credential_scope_invalid"},
      {"credential expired when checked",
       [](JanitorFixture& f) {
         f.leaseCredential();
         // Moves the clock that was handed to the janitor, not the system clock. The fixture and
         // the janitor share the object, so the change is seen without another build().
         f.clock->advance(std::chrono::hours(2));
       },
       "published_ref_credential_scope_invalid"},
      {"delivery binding gone",
       [](JanitorFixture& f) {
         f.leaseCredential();
         f.repo.git({"remote", "remove", "origin"});
       },
       "delivery_remote_missing"},
  };
  for (const auto& c : cases) {
    JanitorFixture f;
    auto scripted = std::make_shared<ScriptedTransport>();
    // The scripted read would report the expected head, so an attempted read would succeed and
    // show up in calls.
    scripted->reads = {std::optional(f.head)};
    f.transport = scripted;
    f.build();
    // Runs after build(), so the row's change meets a janitor that is already bound, as with a
    // remote removed while the runner is working.
    c.arrange(f);
    f.offer("published_ref", f.publishedTarget());
    auto polled = f.pollOwner("published_ref");
    ASSERT_FALSE(polled) << c.name;
    EXPECT_EQ(f.plane.failures().back()["diagnostic_code"], c.code) << c.name;
    EXPECT_TRUE(scripted->calls.empty()) << c.name;
  }
}

}  // namespace
