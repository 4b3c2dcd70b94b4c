// Safe retry: requests are checked against the stored execution and
// answered with the exact rejection, or the retained worktree is removed
// (uncommitted changes pinned first) and the row waits as "retry_pending";
// while draining, only a resume assignment with an exact predecessor is
// claimed, and the predecessor is retired.
#include <filesystem>

#include "runner/broker/pipeline_fixture.h"
#include "runner/state/store_fixture.h"

namespace {

using namespace brokertest;
namespace fs = std::filesystem;

// Rows are written straight into the store, so a test can start from a settled execution without
// running one. Retry requests have no call of their own: they reach the broker inside a heartbeat
// answer, and its reactions are read back from the control plane fake and the stored row.
class SafeRetryTest : public PipelineFixture {
 public:
  // A settled row as the outbox leaves it once the control plane took the
  // report.
  void storeSettled(const std::string& execution, const std::string& phase, const std::string& lastError,
                    const std::string& cleanupState = "retained") {
    // All ids follow from the execution: "blocked-1" gives "work-blocked-1" and
    // "worktree-blocked-1". The rejection cases and resumeOf rely on these derived names.
    auto a = assignment(execution, "work-" + execution);
    a.worktree_uuid = "worktree-" + execution;
    ASSERT_TRUE(store->saveClaim(ctx(), a));
    // The claim has to be saved first, since this updates an existing row. TerminalAcknowledged
    // matters as much as the phase: a retry is accepted for a row whose final report has been
    // taken.
    ASSERT_TRUE(store->updateAssignment(ctx(), execution,
                                        {.Phase = phase,
                                         .HeadOID = baseOID,
                                         .CleanupState = cleanupState,
                                         .LastErrorCode = lastError,
                                         .TerminalAcknowledged = true}));
  }
  // One heartbeat whose answer carries the request.
  void requestRetry(runner::broker::Broker& b, const rp::RetryRequest& request, bool drain = false) {
    // Drain travels in the same answer as a request, so this one helper can also put a broker into
    // draining.
    rp::InstanceHeartbeatOutput answer{.runner_group_uuid = "group-1",
                                       .runner_instance_uuid = "instance-1",
                                       .instance_status = drain ? "draining" : "active",
                                       .protocol_version = "v2",
                                       .drain = drain};
    // A request without both ids stands for no request at all, as when the draining tests pass {}.
    // One with either id still goes out, so incomplete requests can be tested.
    if (!request.request_uuid.empty() || !request.runner_execution_uuid.empty()) answer.retry_requests = {request};
    control->heartbeatReplies.push_back(answer);
    // The beat must succeed even when the broker rejects the request it carried: a refused retry
    // is answered on its own and is no heartbeat failure.
    auto beat = b.Heartbeat(ctx());
    EXPECT_TRUE(beat) << beat.error().text();
  }
  // Without a lease argument the lease is derived from the execution, "lease-blocked-1" for
  // "blocked-1". Passing another one provokes an ownership mismatch.
  static rp::RetryRequest request(const std::string& execution, const std::string& blocker,
                                  const std::string& lease = "") {
    return {.request_uuid = "request-1",
            .runner_execution_uuid = execution,
            .workspace_lease_uuid = lease.empty() ? "lease-" + execution : lease,
            .blocker_code = blocker};
  }
};

// One broker and one store serve all cases, so a rejection that changed a row would spoil the
// cases after it. Three of them name blocked-1, whose cleanup state is checked once more at the
// end.
TEST_F(SafeRetryTest, RequestsThatDoNotMatchTheStoredExecutionAreRejectedExactly) {
  struct Case {
    const char* name;
    rp::RetryRequest request;
    // The worktree named in the rejection stays empty until a local row has been matched. The
    // first case shows the order: blocked-1 is stored, yet the empty blocker is refused before its
    // worktree is filled in.
    std::string wantWorktree;
    std::string wantCode;
    std::string wantSummary;
  };
  // Each stored row fails on one point. completed-1 has the right lease and blocker, so its phase
  // alone refuses it; failed-1 has the right lease and phase, but an empty stored error that no
  // requested blocker can equal.
  const Case cases[] = {
      {"a field missing", request("blocked-1", ""), "", "retry_request_invalid",
       "retry request is missing a required opaque correlation"},
      {"unknown execution", request("unknown-1", "runtime_token_unavailable"), "", "retry_assignment_missing",
       "retry request has no matching local assignment"},
      {"another lease", request("blocked-1", "runtime_token_unavailable", "lease-other"), "worktree-blocked-1",
       "retry_ownership_mismatch", "retry request does not match the exact local execution ownership"},
      {"completed row", request("completed-1", "runtime_token_unavailable"), "worktree-completed-1",
       "retry_terminal_unconfirmed", "retry request is not backed by a terminal acknowledged local execution"},
      {"other blocker", request("blocked-1", "runtime_timeout"), "worktree-blocked-1", "retry_blocker_mismatch",
       "retry blocker does not match the last local execution error"},
      {"failed without an error code", request("failed-1", "runtime_timeout"), "worktree-failed-1",
       "retry_blocker_mismatch", "retry blocker does not match the last local execution error"},
  };
  // The rows are stored after the start, so start-up recovery cannot have touched them.
  auto b = started({});
  storeSettled("blocked-1", "blocked", "runtime_token_unavailable");
  storeSettled("completed-1", "completed", "runtime_token_unavailable");
  storeSettled("failed-1", "failed", "");
  for (const auto& c : cases) {
    // Rejections pile up over the cases. Counting before the beat proves that this request got
    // exactly one answer and that back() belongs to it.
    const size_t before = control->retryRejects().size();
    requestRetry(*b, c.request);
    const auto rejects = control->retryRejects();
    ASSERT_EQ(rejects.size(), before + 1) << c.name;
    const auto& sent = rejects.back();
    EXPECT_EQ(sent.request_uuid, "request-1") << c.name;
    EXPECT_EQ(sent.runner_instance_uuid, "instance-1") << c.name;
    // Execution and lease come back as they were requested, not as stored: the "another lease"
    // case expects "lease-other". The worktree is the one id taken from the local row.
    EXPECT_EQ(sent.runner_execution_uuid, c.request.runner_execution_uuid) << c.name;
    EXPECT_EQ(sent.workspace_lease_uuid, c.request.workspace_lease_uuid) << c.name;
    EXPECT_EQ(sent.worktree_uuid, c.wantWorktree) << c.name;
    EXPECT_EQ(sent.failure_code, c.wantCode) << c.name;
    EXPECT_EQ(sent.failure_summary, c.wantSummary) << c.name;
    EXPECT_EQ(sent.control_token, kToken) << c.name;
  }
  // A rejected request must not be reported as ready too, nor may it start the cleanup of the
  // worktree it named.
  EXPECT_TRUE(control->retryReadies().empty());
  EXPECT_EQ(row("blocked-1").CleanupState, "retained");
}

TEST_F(SafeRetryTest, ADirtyRetainedWorktreeIsPinnedRemovedAndLeftRetryPending) {
  // The issuer refuses with "runtime_token_rejected", but the retry below is accepted for
  // "runtime_token_unavailable". A blocker is compared with the code the broker stored, not with
  // the issuer's own.
  issuer->error = runner::newDiagnostic("runtime_token_rejected", "token refused");
  auto b = started(runtimeOptions());
  scriptClaim(assignment());
  b->claimTick(ctx());
  // A single tick claims, fails to get a token, stores the row as blocked and has the report
  // acknowledged. Without that acknowledgement the retry would be refused as unconfirmed.
  auto blocked = row();
  ASSERT_EQ(blocked.Phase, "blocked");
  ASSERT_TRUE(blocked.TerminalAcknowledged);
  // Kept from before the retry, to look for the directory on disk once the broker has removed it.
  const std::string worktree = blocked.WorktreePath;
  // An untracked file makes the worktree dirty, so plain removal would lose work. It has to be
  // pinned under a ref before the directory goes.
  testkit::writeFile(worktree + "/draft.txt", "half done\n");

  requestRetry(*b, request("execution-1", "runtime_token_unavailable"));
  EXPECT_EQ(row().CleanupState, "retry_pending");
  EXPECT_FALSE(fs::exists(worktree));
  // The ref is named by worktree and then execution, so the work kept from one execution can be
  // found by its two ids.
  const std::string ref = "refs/sabrel/retained/" + blocked.Assignment.worktree_uuid + "/execution-1";
  // Comparing the whole listing proves that the ref exists and that no second one was made.
  EXPECT_EQ(repo->git({"for-each-ref", "--format=%(refname)", "refs/sabrel/retained/"}), ref + "\n");
  EXPECT_EQ(
      loggedCount("retry preserved uncommitted changes of execution execution-1 at " + ref + " before a safe retry"),
      1u);
  auto readies = control->retryReadies();
  ASSERT_EQ(readies.size(), 1u);
  EXPECT_EQ(readies[0].worktree_uuid, blocked.Assignment.worktree_uuid);
  EXPECT_EQ(readies[0].workspace_lease_uuid, "lease-execution-1");
  EXPECT_EQ(readies[0].control_token, kToken);

  // The same request again is answered again and changes nothing.
  const auto pending = row();
  // By now the worktree is gone, so the repeat must be recognised from the row's "retry_pending".
  // An equal UpdatedAt shows that the row was not even rewritten with the same values.
  requestRetry(*b, request("execution-1", "runtime_token_unavailable"));
  EXPECT_EQ(control->retryReadies().size(), 2u);
  EXPECT_EQ(row().CleanupState, "retry_pending");
  EXPECT_EQ(row().UpdatedAt, pending.UpdatedAt);
}

TEST_F(SafeRetryTest, ACleanedRowGoesStraightToRetryPending) {
  auto b = started({});
  // The row is stored as cleaned and no directory was ever made for it. The retry therefore has
  // nothing to pin or remove and changes the state alone.
  storeSettled("failed-1", "failed", "runtime_timeout", "cleaned");
  requestRetry(*b, request("failed-1", "runtime_timeout"));
  EXPECT_EQ(control->retryReadies().size(), 1u);
  EXPECT_EQ(row("failed-1").CleanupState, "retry_pending");
}

// These tests store their predecessors as "retry_pending" directly, skipping the retry request,
// and then answer claims with resumes of them. The broker is draining before the rows are added.
class DrainingClaimTest : public SafeRetryTest {
 public:
  // Concurrency sets how many resumes one tick may take on. The default of one is enough except
  // where a second answer has to arrive while the first claim holds a slot.
  std::unique_ptr<runner::broker::Broker> draining(int64_t concurrency = 1) {
    auto cfg = config();
    cfg.MaxConcurrency = concurrency;
    auto b = pipelineBroker({}, cfg);
    EXPECT_TRUE(b->Initialize(ctx()));
    // An empty request leaves just the drain flag in the answer. Later beats without that flag do
    // not lift the drain from this broker.
    requestRetry(*b, {}, true);
    EXPECT_TRUE(b->isDraining());
    return b;
  }
  // Work id and head repeat what storeSettled wrote for the predecessor: "work-old-1" and baseOID
  // for "old-1". Together with the resume mode they make the match exact, and the refusal cases
  // below change one of the three at a time.
  rp::Assignment resumeOf(const std::string& predecessor, const std::string& execution) {
    auto a = assignment(execution, "work-" + predecessor);
    a.provisioning_mode = "resume";
    a.head_oid = baseOID;
    return a;
  }
};

TEST_F(DrainingClaimTest, AResumeAssignmentWithAnExactPredecessorRetiresItAndRuns) {
  auto b = draining();
  storeSettled("old-1", "blocked", "runtime_token_unavailable", "retry_pending");
  // storeSettled writes a row and no git state, so the branch a real predecessor would have left
  // is made by hand.
  repo->git({"branch", "feature/work-old-1"});  // the retained branch
  scriptClaim(resumeOf("old-1", "new-1"));
  EXPECT_TRUE(b->claimTick(ctx()));
  EXPECT_EQ(b->claimError(), "");
  // Retiring moves the predecessor from "retry_pending" to "cleaned", which takes it out of the
  // candidates, so no later resume can claim it again.
  EXPECT_EQ(row("old-1").CleanupState, "cleaned");
  EXPECT_EQ(row("new-1").Phase, "ready");
}

TEST_F(DrainingClaimTest, ClaimsThatCannotResumeARetainedPredecessorBecomeTheClaimError) {
  struct Case {
    const char* name;
    std::function<void(rp::Assignment&)> change;
    std::string wantError;
  };
  const Case cases[] = {
      {"not a resume", [](rp::Assignment& a) { a.provisioning_mode = "create"; },
       "runner claim: retry_ownership_mismatch: draining runner received a non-resume assignment"},
      {"head differs in letter case",
       [](rp::Assignment& a) {
         // The same commit in capitals is refused, so heads are compared as plain text. The cast
         // is needed because toupper is undefined for negative char values.
         for (auto& ch : a.head_oid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "runner claim: retry_ownership_mismatch: resume assignment has no exact retained local predecessor"},
      {"other work", [](rp::Assignment& a) { a.ticket_git_work_uuid = "work-9"; },
       "runner claim: retry_ownership_mismatch: resume assignment has no exact retained local predecessor"},
  };
  for (const auto& c : cases) {
    // Every case stores old-1 anew and expects a claim error of its own, so nothing of the case
    // before may remain.
    reset();
    resetPipeline();
    auto b = draining();
    storeSettled("old-1", "blocked", "runtime_token_unavailable", "retry_pending");
    auto a = resumeOf("old-1", "new-1");
    c.change(a);
    scriptClaim(a);
    EXPECT_FALSE(b->claimTick(ctx())) << c.name;
    EXPECT_EQ(b->claimError(), c.wantError) << c.name;
    // A refused claim leaves no trace: the predecessor stays pending for a correct resume, and the
    // new execution gets no row.
    EXPECT_EQ(row("old-1").CleanupState, "retry_pending") << c.name;
    EXPECT_FALSE(store->assignment(ctx(), "new-1")) << c.name;
    // An ordinary beat is enough to carry the refusal to the control plane.
    requestRetry(*b, {});
    EXPECT_EQ(control->heartbeats().back().last_claim_error, c.wantError) << c.name;
  }
}

TEST_F(DrainingClaimTest, AsksOncePerCandidateWhileSlotsAreFree) {
  // With one slot and no scripted claim the slot stays free all through a tick, so the number of
  // candidates sets the number of questions: none for no rows, two for two.
  auto b = draining();
  EXPECT_FALSE(b->claimTick(ctx()));
  EXPECT_TRUE(control->claims().empty());  // no candidates, no question

  storeSettled("old-1", "blocked", "runtime_token_unavailable", "retry_pending");
  storeSettled("old-2", "failed", "runtime_timeout", "retry_pending");
  // Nothing found for the first candidate position: the second still asks.
  EXPECT_FALSE(b->claimTick(ctx()));
  EXPECT_EQ(control->claims().size(), 2u);
}

// A resume claim whose save fails takes the same path as any claim: with no
// row to read back it is kept, not lost, and no other claim is made until a
// later tick stores it and runs it.
TEST_F(DrainingClaimTest, AResumeClaimTheStoreRefusesIsKeptUntilItIsStored) {
  auto b = draining();
  storeSettled("old-1", "blocked", "runtime_token_unavailable", "retry_pending");
  repo->git({"branch", "feature/work-old-1"});
  const auto resume = resumeOf("old-1", "new-1");
  scriptClaim(resume);
  // The trigger aborts inserts into assignments while reads and updates go on working. It has to
  // come after storeSettled, which inserts old-1 itself.
  storetest::sqlite3(storePath(),
                     "CREATE TRIGGER fault BEFORE INSERT ON assignments BEGIN SELECT RAISE(ABORT, 'disk I/O error'); "
                     "END");
  EXPECT_FALSE(b->claimTick(ctx()));
  // Just the broker's own prefix is compared, as the store's error text follows it.
  EXPECT_TRUE(b->claimError().starts_with("runner claim: claim_not_stored: claimed assignment could not be stored: "))
      << b->claimError();
  EXPECT_FALSE(store->assignment(ctx(), "new-1"));
  // The trigger is still in place for the second tick, so the kept claim cannot be stored then
  // either. An unchanged count shows that the tick did not ask for more work meanwhile.
  const size_t asked = control->claims().size();
  EXPECT_FALSE(b->claimTick(ctx()));
  EXPECT_EQ(control->claims().size(), asked);  // none made while one is kept

  storetest::sqlite3(storePath(), "DROP TRIGGER fault");
  // As handed out: for the worktree the claim asked for.
  auto handedOut = resume;
  // The broker chose this worktree id when it claimed; the scripted resume does not contain it.
  // The first claim sent is the one that got the answer.
  handedOut.worktree_uuid = control->claims().front().worktree_uuid;
  control->assignmentReplies.push_back(rp::AssignmentGetOutput{.found = true, .assignment = handedOut});
  b->claimTick(ctx());
  EXPECT_EQ(row("new-1").Phase, "ready");
}

TEST_F(DrainingClaimTest, TwoResumesOfOnePredecessorRetireItOnce) {
  auto b = draining(2);
  // Two slots and two candidates make the tick ask twice, and both answers name old-1. The first
  // retires it; the second then finds no pending row for that work and is refused. old-2 is there
  // to cause the second question and must stay available.
  storeSettled("old-1", "blocked", "runtime_token_unavailable", "retry_pending");
  storeSettled("old-2", "failed", "runtime_timeout", "retry_pending");
  scriptClaim(resumeOf("old-1", "new-1"));
  scriptClaim(resumeOf("old-1", "new-2"));
  // The refusal ends the tick as one without work, even though new-1 was stored before it.
  EXPECT_FALSE(b->claimTick(ctx()));
  EXPECT_EQ(b->claimError(),
            "runner claim: retry_ownership_mismatch: resume assignment has no exact retained local predecessor");
  EXPECT_EQ(row("old-1").CleanupState, "cleaned");
  EXPECT_EQ(row("new-1").Phase, "claimed");  // left for the next start
  EXPECT_EQ(row("old-2").CleanupState, "retry_pending");
}

}  // namespace
