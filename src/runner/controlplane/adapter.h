// The control-plane adapter: every runner operation is one run of a named
// remote workflow. The input record becomes the initial data, the final state
// data becomes the output record; both are checked against the protocol and
// every failure becomes a coded diagnostic with a stable code.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "base/context.h"
#include "base/json_record.h"
#include "base/result.h"
#include "runner/controlplane/operation.h"
#include "runner/controlplane/workers.h"
#include "runner/state/outbox.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/execution.h"
#include "runnerprotocol/instance.h"
#include "runnerprotocol/integration_test.h"
#include "workflowapi/client.h"

namespace runner::controlplane {

// The tag sent as triggered_by of every start.
inline constexpr std::string_view kClientTag = "sabrel:runner-v1";
// The polling budget of one operation, after its start.
inline constexpr std::chrono::seconds kOperationPollBudget{120};

// The caller's identity as the runner uses it.
struct Identity {
  std::string UserUUID;
  std::string OrganizationUUID;
  std::string AgentUUID;  // empty for a user
};

// What the adapter needs of the workflow client (a seam for tests).
class WorkflowClient {
 public:
  virtual ~WorkflowClient() = default;
  [[nodiscard]] virtual base::Result<workflowapi::WorkflowState> RunWorkflow(
      const base::Context& ctx, workflowapi::StartWorkflowRequest request, const workflowapi::RunOptions& options) = 0;
  [[nodiscard]] virtual base::Result<workflowapi::WhoamiResponse> Whoami(const base::Context& ctx) = 0;
};

// The workflow API client behind the seam.
std::shared_ptr<WorkflowClient> wrapWorkflowClient(workflowapi::Client client);

// The broker's way to the control plane. Complete and Observe come from the
// outbox's narrower view.
class ControlPlane : public state::OutboxControlPlane {
 public:
  [[nodiscard]] virtual base::Result<runnerprotocol::AssignmentGetOutput> Assignment(
      const base::Context& ctx, const runnerprotocol::AssignmentGetInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::ExecutionClaimNextOutput> ClaimNext(
      const base::Context& ctx, const runnerprotocol::ExecutionClaimNextInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::InstanceRegisterOutput> Drain(
      const base::Context& ctx, const runnerprotocol::InstanceDrainInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::ExecutionHeartbeatOutput> ExecutionHeartbeat(
      const base::Context& ctx, const runnerprotocol::ExecutionHeartbeatInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::InstanceHeartbeatOutput> Heartbeat(
      const base::Context& ctx, const runnerprotocol::InstanceHeartbeatInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::InstanceRegisterOutput> Register(
      const base::Context& ctx, const runnerprotocol::InstanceRegisterInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::InstanceRegisterOutput> Resume(
      const base::Context& ctx, const runnerprotocol::InstanceResumeInput& input) = 0;
  [[nodiscard]] virtual base::Result<> RetryReady(const base::Context& ctx,
                                                  const runnerprotocol::ExecutionRetryReadyInput& input) = 0;
  [[nodiscard]] virtual base::Result<> RetryReject(const base::Context& ctx,
                                                   const runnerprotocol::ExecutionRetryRejectInput& input) = 0;
  [[nodiscard]] virtual base::Result<Identity> Whoami(const base::Context& ctx) = 0;
};

// The broker's view of the integration-test operations.
class IntegrationTestControlPlane : public state::OutboxIntegrationTestControlPlane {
 public:
  [[nodiscard]] virtual base::Result<runnerprotocol::IntegrationTestDispatchOutput> DispatchIntegrationTest(
      const base::Context& ctx, const runnerprotocol::IntegrationTestDispatchInput& input) = 0;
  [[nodiscard]] virtual base::Result<runnerprotocol::IntegrationTestDispatchOutput> IntegrationTestStatus(
      const base::Context& ctx, const runnerprotocol::IntegrationTestStatusInput& input) = 0;
};

// Stateless: one value serves every task of the process.
class WorkflowControlPlane : public ControlPlane, public IntegrationTestControlPlane, public WorkerOperations {
 public:
  explicit WorkflowControlPlane(std::shared_ptr<WorkflowClient> client) : client_(std::move(client)) {}

  base::Result<runnerprotocol::AssignmentGetOutput> Assignment(const base::Context& ctx,
                                                               const runnerprotocol::AssignmentGetInput& input) override;
  base::Result<runnerprotocol::ExecutionClaimNextOutput> ClaimNext(
      const base::Context& ctx, const runnerprotocol::ExecutionClaimNextInput& input) override;
  base::Result<runnerprotocol::ExecutionCompleteOutput> Complete(
      const base::Context& ctx, const runnerprotocol::ExecutionCompleteInput& input) override;
  base::Result<runnerprotocol::InstanceRegisterOutput> Drain(const base::Context& ctx,
                                                             const runnerprotocol::InstanceDrainInput& input) override;
  base::Result<runnerprotocol::ExecutionHeartbeatOutput> ExecutionHeartbeat(
      const base::Context& ctx, const runnerprotocol::ExecutionHeartbeatInput& input) override;
  base::Result<runnerprotocol::InstanceHeartbeatOutput> Heartbeat(
      const base::Context& ctx, const runnerprotocol::InstanceHeartbeatInput& input) override;
  base::Result<> Observe(const base::Context& ctx, const runnerprotocol::GitObservationInput& input) override;
  base::Result<runnerprotocol::InstanceRegisterOutput> Register(
      const base::Context& ctx, const runnerprotocol::InstanceRegisterInput& input) override;
  base::Result<runnerprotocol::InstanceRegisterOutput> Resume(const base::Context& ctx,
                                                              const runnerprotocol::InstanceResumeInput& input) override;
  base::Result<> RetryReady(const base::Context& ctx, const runnerprotocol::ExecutionRetryReadyInput& input) override;
  base::Result<> RetryReject(const base::Context& ctx, const runnerprotocol::ExecutionRetryRejectInput& input) override;
  base::Result<Identity> Whoami(const base::Context& ctx) override;

  base::Result<runnerprotocol::IntegrationTestDispatchOutput> DispatchIntegrationTest(
      const base::Context& ctx, const runnerprotocol::IntegrationTestDispatchInput& input) override;
  base::Result<runnerprotocol::IntegrationTestDispatchOutput> IntegrationTestStatus(
      const base::Context& ctx, const runnerprotocol::IntegrationTestStatusInput& input) override;
  base::Result<runnerprotocol::IntegrationTestCompleteOutput> CompleteIntegrationTest(
      const base::Context& ctx, const runnerprotocol::IntegrationTestCompleteInput& input) override;

  // One row of an operation table: its input check (a failure sends
  // nothing), the workflow as runResponse or runOnly runs it, then its answer
  // check.
  template <class In, class Answer, class... Given>
  [[nodiscard]] base::Result<Answer> run(const base::Context& ctx, const Operation<In, Answer, Given...>& op,
                                         const std::type_identity_t<In>& input,
                                         const std::type_identity_t<Given>&... given);

  // One operation: the input's object form (less a top-level
  // "organization_uuid") as initial data, a 120 s polling budget, the final
  // state data without "_" keys decoded into Out. Failures are coded:
  // control_request_invalid, control_plane_unavailable,
  // control_plane_rejected, control_response_invalid.
  template <class Out, class In>
  [[nodiscard]] base::Result<Out> runResponse(const base::Context& ctx, std::string_view workflow, const In* input,
                                              Decoding decoding = Decoding::Lenient);
  // The same for operations without an output record.
  template <class In>
  [[nodiscard]] base::Result<> runOnly(const base::Context& ctx, std::string_view workflow, const In* input);

 private:
  [[nodiscard]] base::Result<workflowapi::WorkflowState> runState(const base::Context& ctx, std::string_view workflow,
                                                                  base::Result<base::json::Value> initialData);
  std::shared_ptr<WorkflowClient> client_;
};

// The record's JSON form read back as a generic object with keys sorted at
// every level; an absent record is an empty object.
template <class T>
[[nodiscard]] base::Result<base::json::Value> objectMap(const T* value);

// The value with every object member whose key begins with "_" removed, at
// every depth.
base::json::Value withoutControlPlaneMetadata(const base::json::Value& value);

// ---- implementation details ----

[[nodiscard]] base::Result<base::json::Value> objectMapOfValue(const base::json::Value& value);
[[nodiscard]] base::Error responseInvalid(const base::Error& cause);
[[nodiscard]] base::Error inputInvalid(const CodedFailure& failure, const base::Error& cause);
[[nodiscard]] base::Error contractMismatch(const CodedFailure& failure, const Mismatch& found);

template <class T>
base::Result<base::json::Value> objectMap(const T* value) {
  if (value == nullptr) return base::json::Value::object();
  return objectMapOfValue(base::json::toValue(*value));
}

template <class In, class Answer, class... Given>
base::Result<Answer> WorkflowControlPlane::run(const base::Context& ctx, const Operation<In, Answer, Given...>& op,
                                               const std::type_identity_t<In>& input,
                                               const std::type_identity_t<Given>&... given) {
  if (op.checkInput != nullptr) {
    if (auto valid = op.checkInput(input, given...); !valid) {
      if (op.invalid.code.empty()) return base::fail(std::move(valid).error());
      return base::fail(inputInvalid(op.invalid, valid.error()));
    }
  }
  if constexpr (std::is_void_v<Answer>) {
    return runOnly(ctx, op.workflow, &input);
  } else {
    auto answer = TRY(runResponse<Answer>(ctx, op.workflow, &input, op.decoding));
    if (op.checkAnswer != nullptr) {
      if (auto found = op.checkAnswer(answer, input, given...)) {
        return base::fail(contractMismatch(op.mismatch, *found));
      }
    }
    return answer;
  }
}

template <class Out, class In>
base::Result<Out> WorkflowControlPlane::runResponse(const base::Context& ctx, std::string_view workflow,
                                                    const In* input, Decoding decoding) {
  auto state = TRY(runState(ctx, workflow, objectMap(input)));
  const auto data = withoutControlPlaneMetadata(base::json::toValue(state.data()));
  auto out = base::json::fromValue<Out>(
      data, decoding == Decoding::Strict ? base::json::Strictness::Strict : base::json::Strictness::Lenient);
  if (!out) return base::fail(responseInvalid(out.error()));
  return out;
}

template <class In>
base::Result<> WorkflowControlPlane::runOnly(const base::Context& ctx, std::string_view workflow, const In* input) {
  TRY(runState(ctx, workflow, objectMap(input)));
  return {};
}

}  // namespace runner::controlplane
