// Hosted acquisition and worktree provisioning of one assignment run under
// one lock: a second acquisition must not move the repository between the
// first one's Ensure and its Provision.
#include <condition_variable>

#include "runner/broker/broker_fixture.h"
#include "testkit/records.h"

namespace brokertest {
namespace {

// Journals each Ensure. The first Ensure holds on until the other assignment
// has sent its preparing heartbeat (it is then at the lock) and gives it a
// moment to enter Ensure too: unserialised, the two acquisitions interleave.
class GatedAcquirer : public runner::interfaces::RepositorySource {
 public:
  explicit GatedAcquirer(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // Called from the heartbeat hook, on whichever thread is sending the beat. The count changes
  // under mu_, the mutex the first Ensure waits with, so the wake-up cannot be missed.
  void notePreparing() {
    std::lock_guard lock(mu_);
    ++preparing_;
    cv_.notify_all();
  }

  base::Result<runner::state::Repository> Ensure(const base::Context&, const rp::Assignment& assignment) override {
    journal_->add("ensure " + assignment.runner_execution_uuid);
    std::unique_lock lock(mu_);
    ++ensures_;
    cv_.notify_all();
    if (ensures_ == 1) {
      // Both waits give up mu_ while they block, so the other thread can get into notePreparing or
      // Ensure. Their results are ignored: a timeout only lets this Ensure return, and the journal
      // shows what happened. When the lock holds, ensures_ stays 1 and the second wait runs its
      // full 300ms.
      cv_.wait_for(lock, 30s, [&] { return preparing_ == 2; });
      cv_.wait_for(lock, 300ms, [&] { return ensures_ == 2; });
    }
    return runner::state::Repository{.UUID = assignment.repository_uuid, .Path = "/repos/hosted"};
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::mutex mu_;
  std::condition_variable cv_;
  int preparing_ = 0;
  int ensures_ = 0;
};

class JournalWorktrees : public FakeWorktrees {
 public:
  explicit JournalWorktrees(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  base::Result<runner::interfaces::WorktreeSnapshot> Provision(const base::Context& ctx,
                                                               const runner::state::Repository& repository,
                                                               const rp::Assignment& assignment) override {
    // Written before the base class does its work, so the entry marks when Provision was entered,
    // not that it succeeded.
    journal_->add("provision " + assignment.runner_execution_uuid);
    return FakeWorktrees::Provision(ctx, repository, assignment);
  }

 private:
  std::shared_ptr<Journal> journal_;
};

using BrokerAcquisitionLockTest = BrokerFixture;

TEST_F(BrokerAcquisitionLockTest, ConcurrentPreparationsProvisionEachAcquisitionBeforeTheNext) {
  auto acquirer = std::make_shared<GatedAcquirer>(journal);
  // Must be swapped in before broker() below, which hands over the worktrees pointer as it stands
  // at that call.
  worktrees = std::make_shared<JournalWorktrees>(journal);
  control->onExecutionHeartbeat = [acquirer](const rp::ExecutionHeartbeatInput& input) -> std::optional<base::Error> {
    // Other phases are not counted, since only a preparing beat shows that an assignment is about
    // to acquire.
    if (input.phase == "preparing") acquirer->notePreparing();
    return std::nullopt;
  };
  control->onClaim = [](const rp::ExecutionClaimNextInput& input, rp::ExecutionClaimNextOutput& answer) {
    // A claim may be answered without an assignment, so this is checked before the UUID is echoed.
    if (answer.assignment) answer.assignment->worktree_uuid = input.worktree_uuid;
  };
  for (const std::string execution : {"execution-1", "execution-2"}) {
    auto a =
        testkit::probeAssignment({.execution = execution, .lease = "lease-" + execution, .work = "work-" + execution});
    control->claimReplies.push_back(rp::ExecutionClaimNextOutput{.found = true, .claimable = true, .assignment = a});
  }
  auto b = broker({runner::broker::WithRepositoryAcquirer(acquirer)});
  ASSERT_TRUE(b);
  auto init = b->Initialize(ctx());
  ASSERT_TRUE(init) << init.error().text();

  // The checks below read the journal and the store without waiting, so this one tick has to claim
  // and prepare both assignments.
  ASSERT_TRUE(b->claimTick(ctx())) << b->claimError();

  const auto order = journal->all();
  const std::vector<std::string> firstThenSecond{"ensure execution-1", "provision execution-1", "ensure execution-2",
                                                 "provision execution-2"};
  const std::vector<std::string> secondThenFirst{"ensure execution-2", "provision execution-2", "ensure execution-1",
                                                 "provision execution-1"};
  // Either assignment may come first, so two orders pass. An interleaving such as ensure 1, ensure
  // 2, provision 1, provision 2 equals neither, and nor does a journal with a missing or extra
  // entry.
  EXPECT_TRUE(order == firstThenSecond || order == secondThenFirst) << testing::PrintToString(order);
  for (const std::string execution : {"execution-1", "execution-2"}) {
    auto row = store->assignment(ctx(), execution);
    ASSERT_TRUE(row) << row.error().text();
    // The journal shows only the order of entry; the stored phase shows that each preparation also
    // finished.
    EXPECT_EQ(row->Phase, "ready") << execution;
  }
}

}  // namespace
}  // namespace brokertest
