#include "runner/controlplane/adapter.h"

#include "base/format.h"
#include "runner/diagnostics.h"

namespace runner::controlplane {
namespace {

using base::json::Value;
namespace rp = runnerprotocol;

class ClientAdapter final : public WorkflowClient {
 public:
  explicit ClientAdapter(workflowapi::Client client) : client_(std::move(client)) {}
  base::Result<workflowapi::WorkflowState> RunWorkflow(const base::Context& ctx,
                                                       workflowapi::StartWorkflowRequest request,
                                                       const workflowapi::RunOptions& options) override {
    return client_.RunWorkflow(ctx, std::move(request), options);
  }
  base::Result<workflowapi::WhoamiResponse> Whoami(const base::Context& ctx) override { return client_.Whoami(ctx); }

 private:
  workflowapi::Client client_;
};

// Objects rebuilt with their keys in byte order, as a generic map writes them.
Value sortedKeys(const Value& v) {
  if (v.is_object()) {
    std::map<std::string, const Value*> members;
    for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
    Value out = Value::object();
    for (const auto& [k, child] : members) out[k] = sortedKeys(*child);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& child : v) out.push_back(sortedKeys(child));
    return out;
  }
  return v;
}

base::Error contractMismatch(const char* code, const char* summary, std::optional<base::Error> cause = std::nullopt) {
  return newDiagnostic(code, summary, std::move(cause));
}

}  // namespace

std::shared_ptr<WorkflowClient> wrapWorkflowClient(workflowapi::Client client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

base::Result<Value> objectMapOfValue(const Value& value) {
  if (value.is_null()) return base::fail("workflow input must be an object");
  if (!value.is_object()) {
    return base::fail(base::errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                   value.is_array() ? "array" : value.is_string() ? "string" : value.is_boolean() ? "bool" : "number"));
  }
  return sortedKeys(value);
}

Value withoutControlPlaneMetadata(const Value& value) {
  if (value.is_object()) {
    Value out = Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it.key().empty() && it.key()[0] == '_') continue;
      out[it.key()] = withoutControlPlaneMetadata(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& child : value) out.push_back(withoutControlPlaneMetadata(child));
    return out;
  }
  return value;
}

base::Error responseInvalid(const base::Error& cause) {
  return newDiagnostic("control_response_invalid", "control-plane response could not be decoded", cause);
}

base::Result<workflowapi::WorkflowState> WorkflowControlPlane::runState(const base::Context& ctx,
                                                                        std::string_view workflow,
                                                                        base::Result<Value> initialData) {
  if (!initialData) {
    return base::fail(
        newDiagnostic("control_request_invalid", "control-plane request could not be encoded", initialData.error()));
  }
  Value data = *std::move(initialData);
  data.erase("organization_uuid");
  workflowapi::StartWorkflowRequest request{.workflow_type = std::string(workflow),
                                            .triggered_by = std::string(kClientTag)};
  for (auto it = data.begin(); it != data.end(); ++it) request.initial_data[it.key()] = it.value();
  auto state = client_->RunWorkflow(ctx, std::move(request), {.Timeout = kOperationPollBudget});
  if (!state) {
    return base::fail(newDiagnostic("control_plane_unavailable", "control-plane workflow is unavailable", state.error()));
  }
  if (!state->is_terminal) {
    return base::fail(newDiagnostic("control_plane_rejected", "control-plane workflow did not complete successfully"));
  }
  if (auto reason = workflowapi::TerminalFailureReason(&*state); !reason.empty()) {
    return base::fail(newDiagnostic("control_plane_rejected", "control-plane workflow failed: " + reason));
  }
  return state;
}

base::Result<Identity> WorkflowControlPlane::Whoami(const base::Context& ctx) {
  auto who = client_->Whoami(ctx);
  if (!who) {
    return base::fail(newDiagnostic("identity_unavailable", "authenticated identity could not be resolved", who.error()));
  }
  if (who->OrganizationUUID.empty() || who->UserUUID.empty()) {
    return base::fail(newDiagnostic("identity_incomplete", "authenticated identity has no active organization"));
  }
  return Identity{who->UserUUID, who->OrganizationUUID, who->AgentUUID};
}

base::Result<rp::InstanceRegisterOutput> WorkflowControlPlane::Register(const base::Context& ctx,
                                                                         const rp::InstanceRegisterInput& input) {
  TRY(input.Validate());
  auto out = TRY(runResponse<rp::InstanceRegisterOutput>(ctx, "runner.instance-register", &input));
  if (out.runner_instance_uuid.empty() || out.protocol_version != rp::kProtocolVersion) {
    return base::fail(contractMismatch("registration_contract_mismatch",
                                       "runner registration returned an incompatible protocol projection"));
  }
  return out;
}

base::Result<rp::InstanceHeartbeatOutput> WorkflowControlPlane::Heartbeat(const base::Context& ctx,
                                                                           const rp::InstanceHeartbeatInput& input) {
  return runResponse<rp::InstanceHeartbeatOutput>(ctx, "runner.instance-heartbeat", &input);
}

base::Result<rp::InstanceRegisterOutput> WorkflowControlPlane::Drain(const base::Context& ctx,
                                                                      const rp::InstanceDrainInput& input) {
  return runResponse<rp::InstanceRegisterOutput>(ctx, "runner.instance-drain", &input);
}

base::Result<rp::InstanceRegisterOutput> WorkflowControlPlane::Resume(const base::Context& ctx,
                                                                       const rp::InstanceResumeInput& input) {
  return runResponse<rp::InstanceRegisterOutput>(ctx, "runner.instance-resume", &input);
}

base::Result<rp::ExecutionClaimNextOutput> WorkflowControlPlane::ClaimNext(const base::Context& ctx,
                                                                            const rp::ExecutionClaimNextInput& input) {
  auto out = TRY(runResponse<rp::ExecutionClaimNextOutput>(ctx, "runner.execution-claim-next", &input));
  if (auto valid = out.Validate(); !valid) {
    return base::fail(contractMismatch("claim_contract_mismatch", "claim response failed protocol validation",
                                       valid.error()));
  }
  return out;
}

base::Result<rp::AssignmentGetOutput> WorkflowControlPlane::Assignment(const base::Context& ctx,
                                                                        const rp::AssignmentGetInput& input) {
  auto out = TRY(runResponse<rp::AssignmentGetOutput>(ctx, "data.runner.execution-assignment.get", &input));
  constexpr const char* kCode = "recovery_contract_mismatch";
  if (out.found && !out.assignment) {
    return base::fail(contractMismatch(kCode, "owned assignment response has no assignment"));
  }
  if (out.found) {
    if (auto valid = out.assignment->Validate(); !valid) {
      return base::fail(contractMismatch(kCode, "owned assignment failed protocol validation", valid.error()));
    }
  } else if (out.assignment) {
    return base::fail(contractMismatch(kCode, "unowned assignment response contains assignment data"));
  }
  return out;
}

base::Result<rp::ExecutionHeartbeatOutput> WorkflowControlPlane::ExecutionHeartbeat(
    const base::Context& ctx, const rp::ExecutionHeartbeatInput& input) {
  return runResponse<rp::ExecutionHeartbeatOutput>(ctx, "runner.execution-heartbeat", &input);
}

base::Result<rp::ExecutionCompleteOutput> WorkflowControlPlane::Complete(const base::Context& ctx,
                                                                          const rp::ExecutionCompleteInput& input) {
  return runResponse<rp::ExecutionCompleteOutput>(ctx, "runner.execution-complete", &input);
}

base::Result<> WorkflowControlPlane::RetryReady(const base::Context& ctx, const rp::ExecutionRetryReadyInput& input) {
  return runOnly(ctx, "runner.execution-retry-ready", &input);
}

base::Result<> WorkflowControlPlane::RetryReject(const base::Context& ctx, const rp::ExecutionRetryRejectInput& input) {
  return runOnly(ctx, "runner.execution-retry-reject", &input);
}

base::Result<> WorkflowControlPlane::Observe(const base::Context& ctx, const rp::GitObservationInput& input) {
  return runOnly(ctx, "ticket.git-work.observe", &input);
}

base::Result<rp::IntegrationTestDispatchOutput> WorkflowControlPlane::DispatchIntegrationTest(
    const base::Context& ctx, const rp::IntegrationTestDispatchInput& input) {
  TRY(input.Validate());
  auto out = TRY(runResponse<rp::IntegrationTestDispatchOutput>(ctx, "runner.integration-test.dispatch", &input));
  if (auto valid = out.ValidateDispatch(input); !valid) {
    return base::fail(contractMismatch("integration_test_dispatch_contract_mismatch",
                                       "integration test dispatch receipt failed validation", valid.error()));
  }
  return out;
}

base::Result<rp::IntegrationTestDispatchOutput> WorkflowControlPlane::IntegrationTestStatus(
    const base::Context& ctx, const rp::IntegrationTestStatusInput& input) {
  TRY(input.Validate());
  auto out = TRY(runResponse<rp::IntegrationTestDispatchOutput>(ctx, "runner.integration-test.status", &input));
  if (auto valid = out.ValidateStatus(input); !valid) {
    return base::fail(contractMismatch("integration_test_status_contract_mismatch",
                                       "integration test status receipt failed validation", valid.error()));
  }
  return out;
}

base::Result<rp::IntegrationTestCompleteOutput> WorkflowControlPlane::CompleteIntegrationTest(
    const base::Context& ctx, const rp::IntegrationTestCompleteInput& input) {
  TRY(input.Validate());
  auto out = TRY(runResponse<rp::IntegrationTestCompleteOutput>(ctx, "runner.integration-test.complete", &input));
  if (auto valid = out.Validate(input); !valid) {
    return base::fail(contractMismatch("integration_test_completion_contract_mismatch",
                                       "integration test completion receipt failed validation", valid.error()));
  }
  return out;
}

base::Result<rp::IntegrationTestRedeemOutput> WorkflowControlPlane::RedeemIntegrationTest(
    const base::Context& ctx, const rp::IntegrationTestRedeemInput& input) {
  return runResponse<rp::IntegrationTestRedeemOutput>(ctx, "runner.integration-test.redeem", &input);
}

}  // namespace runner::controlplane
