// Sandbox executions: the broker hands its reports, heartbeats, stored
// phases and agent runtime to the sandbox runtime, which runs the rest.
#include "logging/logger.h"
#include "runner/broker/broker.h"
#include "runner/diagnostics.h"

namespace runner::broker {

// Adapts the broker to the interface the sandbox runtime calls back through. runSandbox builds one
// on the stack for a single Execute call, and its methods forward to the broker, so sandbox runs
// share the ledger, outbox and control plane link of ordinary ones. Calls that keep a claim alive
// pass a copy of the assignment without its workspace lease, leaving the caller's copy untouched.
// The object holds just a reference, so the broker must outlive it.
class SandboxServices final : public interfaces::SandboxBrokerServices {
 public:
  explicit SandboxServices(Broker& broker) : broker_(broker) {}

  // Read from the broker at each call, not cached, because a heartbeat answer can replace the
  // instance's values.
  std::string instanceUUID() const override { return broker_.instance_.runner_instance_uuid; }
  // The pointers handed out here and by launcher() are borrowed: the broker's parts keep
  // ownership, and the caller must not delete them.
  interfaces::RuntimeTokenIssuer* tokenIssuer() const override { return broker_.parts_.tokenIssuer.get(); }
  interfaces::RuntimeLauncher* launcher() const override { return broker_.parts_.runtime.get(); }
  base::Duration runtimeTimeout() const override { return broker_.parts_.config.RuntimeTimeout; }
  const base::TimeSource& time() const override { return *broker_.parts_.time; }

  base::Result<> heartbeat(const base::Context& ctx, std::string_view phase,
                           const runnerprotocol::Assignment& assignment) override {
    runnerprotocol::Assignment leaseless = assignment;
    leaseless.workspace_lease_uuid.clear();
    return broker_.sendExecutionHeartbeat(ctx, phase, leaseless, "");
  }
  std::function<void()> keepClaimAlive(const base::Context& ctx, std::string_view phase,
                                       const runnerprotocol::Assignment& assignment) override {
    runnerprotocol::Assignment leaseless = assignment;
    leaseless.workspace_lease_uuid.clear();
    leaseless.head_oid.clear();
    return broker_.keepClaimAlive(ctx, std::string(phase), leaseless);
  }
  // True only for a control plane rejection whose text or detail matches the lease-loss pattern.
  // Other errors, such as a failed connection, give false and so are no ground for dropLost.
  bool leaseLost(const base::Error& err) const override { return executionLeaseLost(err); }
  // Settles the row as abandoned with its worktree retained, without reporting an outcome. An
  // error means the store did not take the write; the ledger has let go of the execution all the
  // same.
  base::Result<> dropLost(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                          const base::Error& refusal, std::string_view code) override {
    return broker_.dropLostAssignment(ctx, assignment.runner_execution_uuid, refusal, code);
  }
  void logHeartbeatDeferred(const base::Error& err, const runnerprotocol::Assignment& assignment) override {
    broker_.logHeartbeatDeferred(err, assignment);
  }
  base::Result<> fail(const base::Context& ctx, const base::Error& err,
                      const runnerprotocol::Assignment& assignment) override {
    return broker_.fail(ctx, "", err, assignment);
  }
  base::Result<> storePhase(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                            std::string_view phase, const std::string& headOID) override {
    // A passing refusal is outlasted within the grace, the claim kept alive
    // meanwhile, as the ordinary pipeline's store steps are.
    runnerprotocol::Assignment leaseless = assignment;
    // Lease and head are blanked just for the copy used while waiting. The row itself gets its
    // head from the headOID argument, and each attempt writes the same values.
    leaseless.workspace_lease_uuid.clear();
    leaseless.head_oid.clear();
    return broker_.retryStoreStep(ctx, leaseless, std::string(phase), [&] {
      return broker_.ledger_->move(
          ctx, assignment.runner_execution_uuid,
          {.Phase = std::string(phase), .HeadOID = headOID, .CleanupState = std::string(state::kCleanupRetained)});
    });
  }
  // Row update and outcome report go to recordOutcome in one call and use the same phase constant,
  // so they cannot disagree. A row completed this way is not open to a safe retry, which accepts
  // only blocked, failed or abandoned ones.
  base::Result<> complete(const base::Context& ctx, const runnerprotocol::Assignment& assignment,
                          const std::string& headOID) override {
    return broker_.recordOutcome(ctx, assignment.runner_execution_uuid,
                                 {.Phase = std::string(state::kPhaseCompleted),
                                  .HeadOID = headOID,
                                  .CleanupState = std::string(state::kCleanupRetained)},
                                 {.runner_instance_uuid = instanceUUID(),
                                  .runner_execution_uuid = assignment.runner_execution_uuid,
                                  .outcome = std::string(state::kPhaseCompleted)});
  }
  base::Result<> flushOutbox(const base::Context& ctx) override { return broker_.FlushOutbox(ctx); }

 private:
  Broker& broker_;
};

base::Result<> Broker::runSandbox(const base::Context& ctx, const std::string& phase,
                                  const runnerprotocol::Assignment& assignment) {
  // Lives only until Execute returns, so the sandbox runtime must not keep the reference or call
  // it from work that runs on afterwards.
  SandboxServices services(*this);
  return parts_.sandbox->Execute(ctx, phase, assignment, services);
}

}  // namespace runner::broker
