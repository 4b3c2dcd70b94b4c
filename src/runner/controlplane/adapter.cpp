/*
 * Binds the runner's operations to workflow names and checks, and performs the round trip they
 * share. Each table row names a workflow and the checks around it, and the public methods other
 * than Whoami hand their row to run. From there control passes through runResponse or runOnly to
 * runState, which sends the request and sorts failures into stable codes. An answer is decoded and
 * checked only after the workflow has ended without a failure reason. Control tokens are
 * remembered as secrets in both directions, before the request is sent and before the final state
 * is returned.
 */
#include "runner/controlplane/adapter.h"

#include "base/format.h"
#include "base/secrets.h"
#include "base/strings.h"
#include "runner/diagnostics.h"
#include "workflowapi/errors.h"

namespace runner::controlplane {
namespace {

using base::json::Value;
namespace rp = runnerprotocol;

// Owns the client that wrapWorkflowClient moves in and forwards both calls unchanged, so results
// and errors are those of the workflow API client itself.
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
    // Byte order puts upper case before lower, so the keys "b", "B", "a" are visited as "B", "a",
    // "b". The map holds pointers into v, so a child is not copied here before the recursion
    // rebuilds it.
    std::map<std::string, const Value*> members;
    for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
    Value out = Value::object();
    for (const auto& [k, child] : members) out[k] = sortedKeys(*child);
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    // Elements keep their positions, since array order carries meaning; only the objects inside
    // them are reordered.
    for (const auto& child : v) out.push_back(sortedKeys(child));
    return out;
  }
  return v;
}

// A control token sent or received, remembered so that a control plane
// echoing it back cannot put it into what we log or print.
void rememberControlToken(const Value& token) {
  // get_ref throws for a value of another type, so the string test has to come first. A token that
  // is null or not a string is ignored.
  if (token.is_string()) base::secrets::remember(token.get_ref<const std::string&>());
}

// ---- The runner operations ----

// Found means an owned assignment that passes its own check; not found, none.
Finding checkOwnedAssignment(const rp::AssignmentGetOutput& out, const rp::AssignmentGetInput&) {
  // The flag and the record must agree. Found without a record and a record without found are both
  // refused, found with a record goes on to Validate, and neither of the two is a valid answer.
  // This first test also makes the dereference below sound.
  if (out.found && !out.assignment) return Mismatch{"owned assignment response has no assignment"};
  if (out.found) {
    if (auto valid = out.assignment->Validate(); !valid) {
      return Mismatch{"owned assignment failed protocol validation", valid.error()};
    }
  } else if (out.assignment) {
    return Mismatch{"unowned assignment response contains assignment data"};
  }
  return std::nullopt;
}

constexpr Operation<rp::InstanceRegisterInput, rp::InstanceRegisterOutput> kRegister{
    .workflow = "runner.instance-register",
    .checkInput = validateInput,
    .checkAnswer = [](const rp::InstanceRegisterOutput& out, const rp::InstanceRegisterInput&) -> Finding {
      // The answer must name the instance and speak exactly this protocol version. The empty
      // Mismatch carries no text of its own, so contractMismatch uses the row's summary.
      if (out.runner_instance_uuid.empty() || out.protocol_version != rp::kProtocolVersion) return Mismatch{};
      return std::nullopt;
    },
    .mismatch = {"registration_contract_mismatch", "runner registration returned an incompatible protocol projection"},
};
// A row without checks has its input sent and its decoded answer returned as they are; only a
// failed run or a failed decoding stops it.
constexpr Operation<rp::InstanceHeartbeatInput, rp::InstanceHeartbeatOutput> kHeartbeat{
    .workflow = "runner.instance-heartbeat",
};
// Draining and resuming answer with the registration record, but the check of its identifier and
// protocol version belongs to kRegister's row alone.
constexpr Operation<rp::InstanceDrainInput, rp::InstanceRegisterOutput> kDrain{.workflow = "runner.instance-drain"};
constexpr Operation<rp::InstanceResumeInput, rp::InstanceRegisterOutput> kResume{.workflow = "runner.instance-resume"};

// A refused answer that names an execution keeps its identifier for the
// log (quoted and cut, as remote text): that claim is left to its lease.
Finding checkClaimAnswer(const rp::ExecutionClaimNextOutput& out, const rp::ExecutionClaimNextInput&) {
  auto finding = refusedBy(out.Validate());
  if (finding && finding->cause && out.assignment && !out.assignment->runner_execution_uuid.empty()) {
    // An identifier of 200 bytes is cut to at most 128 before it is quoted, without splitting a
    // character. %w wraps the validation error instead of replacing it, so it stays in the chain
    // of causes.
    finding->cause = base::errorf("execution %q: %w",
                                  base::cutAtCharBoundary(out.assignment->runner_execution_uuid, 128), *finding->cause);
  }
  return finding;
}

constexpr Operation<rp::ExecutionClaimNextInput, rp::ExecutionClaimNextOutput> kClaimNext{
    .workflow = "runner.execution-claim-next",
    .checkAnswer = checkClaimAnswer,
    .mismatch = {"claim_contract_mismatch", "claim response failed protocol validation"},
};
// The mismatch has a code but no summary, because checkOwnedAssignment supplies one with each
// Mismatch. A new refusal added there needs its own text too, or the diagnostic has none.
constexpr Operation<rp::AssignmentGetInput, rp::AssignmentGetOutput> kAssignment{
    .workflow = "data.runner.execution-assignment.get",
    .checkAnswer = checkOwnedAssignment,
    .mismatch = {.code = "recovery_contract_mismatch"},
};
constexpr Operation<rp::ExecutionHeartbeatInput, rp::ExecutionHeartbeatOutput> kExecutionHeartbeat{
    .workflow = "runner.execution-heartbeat",
};
constexpr Operation<rp::ExecutionCompleteInput, rp::ExecutionCompleteOutput> kComplete{
    .workflow = "runner.execution-complete",
};
// With no answer type in the row, run takes its void branch through runOnly. The final state data
// is not decoded, and success means only that the workflow ended without a failure reason.
constexpr Operation<rp::ExecutionRetryReadyInput> kRetryReady{.workflow = "runner.execution-retry-ready"};
constexpr Operation<rp::ExecutionRetryRejectInput> kRetryReject{.workflow = "runner.execution-retry-reject"};
constexpr Operation<rp::GitObservationInput> kObserve{.workflow = "ticket.git-work.observe"};

// The answer check receives the request as well, so the receipt is validated against what was
// asked. The status operation returns the same record type under different rules, which is why one
// row calls ValidateDispatch and the other ValidateStatus.
constexpr Operation<rp::IntegrationTestDispatchInput, rp::IntegrationTestDispatchOutput> kDispatchIntegrationTest{
    .workflow = "runner.integration-test.dispatch",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateDispatch(in)); },
    .mismatch = {"integration_test_dispatch_contract_mismatch", "integration test dispatch receipt failed validation"},
};
constexpr Operation<rp::IntegrationTestStatusInput, rp::IntegrationTestDispatchOutput> kIntegrationTestStatus{
    .workflow = "runner.integration-test.status",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.ValidateStatus(in)); },
    .mismatch = {"integration_test_status_contract_mismatch", "integration test status receipt failed validation"},
};
constexpr Operation<rp::IntegrationTestCompleteInput, rp::IntegrationTestCompleteOutput> kCompleteIntegrationTest{
    .workflow = "runner.integration-test.complete",
    .checkInput = validateInput,
    .checkAnswer = [](const auto& out, const auto& in) { return refusedBy(out.Validate(in)); },
    .mismatch = {"integration_test_completion_contract_mismatch",
                 "integration test completion receipt failed validation"},
};

}  // namespace

std::shared_ptr<WorkflowClient> wrapWorkflowClient(workflowapi::Client client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

base::Result<Value> objectMapOfValue(const Value& value) {
  // objectMap answers an absent record with an empty object itself, so a null arriving from there
  // is a record that was present but encoded as null.
  if (value.is_null()) return base::fail("workflow input must be an object");
  if (!value.is_object()) {
    // Null and objects are already dealt with, so whatever is not an array, string or boolean is
    // reported as a number. For [1,2] the text reads "json: cannot unmarshal array into Go value
    // of type map[string]interface {}".
    return base::fail(base::errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                   value.is_array() ? "array" : value.is_string() ? "string" : value.is_boolean() ? "bool" : "number"));
  }
  return sortedKeys(value);
}

Value withoutControlPlaneMetadata(const Value& value) {
  if (value.is_object()) {
    Value out = Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Only the first byte of the key decides, and a dropped key takes its whole subtree along:
      // {"_v":1,"a":{"_x":2,"b_":3}} becomes {"a":{"b_":3}}. An empty key is kept.
      if (!it.key().empty() && it.key()[0] == '_') continue;
      out[it.key()] = withoutControlPlaneMetadata(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    // Elements are cleaned but not dropped, so an array keeps its length: [{"_x":1}] becomes [{}].
    for (const auto& child : value) out.push_back(withoutControlPlaneMetadata(child));
    return out;
  }
  return value;
}

// Turns a validation result into a Finding. Success gives none; an error becomes the cause with
// the summary left empty, so that the row's summary is used.
Finding refusedBy(base::Result<> valid) {
  if (valid) return std::nullopt;
  return Mismatch{.cause = std::move(valid).error()};
}

base::Error responseInvalid(const base::Error& cause) {
  return newDiagnostic("control_response_invalid", "control-plane response could not be decoded", cause);
}

// run calls this only for a row that names an invalid code. The rows above name none, so a refused
// input there returns the check's own error without a code.
base::Error inputInvalid(const CodedFailure& failure, const base::Error& cause) {
  return newDiagnostic(std::string(failure.code), failure.summary, cause);
}

// The code comes from the row in either case; a finding can replace only the summary. For example,
// "owned assignment response has no assignment" is reported under recovery_contract_mismatch.
base::Error contractMismatch(const CodedFailure& failure, const Mismatch& found) {
  return newDiagnostic(std::string(failure.code), found.summary.empty() ? failure.summary : found.summary, found.cause);
}

base::Result<workflowapi::WorkflowState> WorkflowControlPlane::runState(const base::Context& ctx,
                                                                        std::string_view workflow,
                                                                        base::Result<Value> initialData) {
  // The outcome of objectMap arrives unopened, so an encoding failure gets its code in one place
  // for both runResponse and runOnly, and nothing is sent.
  if (!initialData) {
    return base::fail(
        newDiagnostic("control_request_invalid", "control-plane request could not be encoded", initialData.error()));
  }
  Value data = *std::move(initialData);
  // Only the top-level member goes, and erasing an absent key does nothing. This and the lookup
  // below rely on objectMap yielding nothing but objects.
  data.erase("organization_uuid");
  // Done before the run, so that an error quoting the token is already covered when it comes back.
  if (auto token = data.find("control_token"); token != data.end()) rememberControlToken(*token);
  workflowapi::StartWorkflowRequest request{.workflow_type = std::string(workflow),
                                            .triggered_by = std::string(kClientTag)};
  for (auto it = data.begin(); it != data.end(); ++it) request.initial_data[it.key()] = it.value();
  auto state = client_->RunWorkflow(ctx, std::move(request), {.Timeout = kOperationPollBudget});
  // The client's error is kept as the cause. Complete depends on this, because it searches the
  // chain for the APIError to recognise a conflict.
  if (!state) {
    return base::fail(newDiagnostic("control_plane_unavailable", "control-plane workflow is unavailable", state.error()));
  }
  // An unfinished workflow is an error even though the client call itself succeeded. This is
  // tested first, so a failure reason is only sought in a state that has ended.
  if (!state->is_terminal) {
    return base::fail(newDiagnostic("control_plane_rejected", "control-plane workflow did not complete successfully"));
  }
  if (auto reason = workflowapi::TerminalFailureReason(&*state); !reason.empty()) {
    return base::fail(newDiagnostic("control_plane_rejected", "control-plane workflow failed: " + reason));
  }
  // Remembered before the state is handed on, since a later decoding or validation error could
  // quote the value.
  if (auto token = state->data().find("control_token"); token != state->data().end()) {
    rememberControlToken(token->second);
  }
  return state;
}

base::Result<Identity> WorkflowControlPlane::Whoami(const base::Context& ctx) {
  auto who = client_->Whoami(ctx);
  if (!who) {
    return base::fail(newDiagnostic("identity_unavailable", "authenticated identity could not be resolved", who.error()));
  }
  // Both identifiers are required. AgentUUID is passed on untested because it is empty for a user.
  if (who->OrganizationUUID.empty() || who->UserUUID.empty()) {
    return base::fail(newDiagnostic("identity_incomplete", "authenticated identity has no active organization"));
  }
  return Identity{who->UserUUID, who->OrganizationUUID, who->AgentUUID};
}

base::Result<rp::InstanceRegisterOutput> WorkflowControlPlane::Register(const base::Context& ctx,
                                                                        const rp::InstanceRegisterInput& input) {
  return run(ctx, kRegister, input);
}

base::Result<rp::InstanceHeartbeatOutput> WorkflowControlPlane::Heartbeat(const base::Context& ctx,
                                                                          const rp::InstanceHeartbeatInput& input) {
  return run(ctx, kHeartbeat, input);
}

base::Result<rp::InstanceRegisterOutput> WorkflowControlPlane::Drain(const base::Context& ctx,
                                                                     const rp::InstanceDrainInput& input) {
  return run(ctx, kDrain, input);
}

base::Result<rp::InstanceRegisterOutput> WorkflowControlPlane::Resume(const base::Context& ctx,
                                                                      const rp::InstanceResumeInput& input) {
  return run(ctx, kResume, input);
}

base::Result<rp::ExecutionClaimNextOutput> WorkflowControlPlane::ClaimNext(const base::Context& ctx,
                                                                           const rp::ExecutionClaimNextInput& input) {
  return run(ctx, kClaimNext, input);
}

// An execution that is not owned is a successful answer with found false, so callers must test
// found before they read the assignment.
base::Result<rp::AssignmentGetOutput> WorkflowControlPlane::Assignment(const base::Context& ctx,
                                                                       const rp::AssignmentGetInput& input) {
  return run(ctx, kAssignment, input);
}

base::Result<rp::ExecutionHeartbeatOutput> WorkflowControlPlane::ExecutionHeartbeat(
    const base::Context& ctx, const rp::ExecutionHeartbeatInput& input) {
  return run(ctx, kExecutionHeartbeat, input);
}

base::Result<rp::ExecutionCompleteOutput> WorkflowControlPlane::Complete(const base::Context& ctx,
                                                                         const rp::ExecutionCompleteInput& input) {
  auto answer = run(ctx, kComplete, input);
  // A conflict at the start is the control plane's answer to a completion of
  // an execution it has completed already. Only the outbox knows whether an
  // earlier send of this one may have been it (an answer lost on the way).
  if (!answer) {
    const auto* refused = base::find<workflowapi::APIError>(answer.error());
    // The method test limits this to the POST; a 409 answering another kind of request keeps the
    // code runState gave it.
    if (refused != nullptr && refused->StatusCode == 409 && refused->Method == "POST") {
      // The call still fails, with a new code outermost. The chain then runs from
      // kExecutionAlreadyCompleted through control_plane_unavailable to the APIError.
      return base::fail(newDiagnostic(std::string(state::kExecutionAlreadyCompleted),
                                      "control plane already holds a completion of the execution", answer.error()));
    }
  }
  return answer;
}

base::Result<> WorkflowControlPlane::RetryReady(const base::Context& ctx, const rp::ExecutionRetryReadyInput& input) {
  return run(ctx, kRetryReady, input);
}

base::Result<> WorkflowControlPlane::RetryReject(const base::Context& ctx, const rp::ExecutionRetryRejectInput& input) {
  return run(ctx, kRetryReject, input);
}

base::Result<> WorkflowControlPlane::Observe(const base::Context& ctx, const rp::GitObservationInput& input) {
  return run(ctx, kObserve, input);
}

base::Result<rp::IntegrationTestDispatchOutput> WorkflowControlPlane::DispatchIntegrationTest(
    const base::Context& ctx, const rp::IntegrationTestDispatchInput& input) {
  return run(ctx, kDispatchIntegrationTest, input);
}

base::Result<rp::IntegrationTestDispatchOutput> WorkflowControlPlane::IntegrationTestStatus(
    const base::Context& ctx, const rp::IntegrationTestStatusInput& input) {
  return run(ctx, kIntegrationTestStatus, input);
}

// The input is validated before anything is sent, but the receipt only after the workflow has
// ended. A completion contract mismatch therefore does not mean that the control plane did not
// take the completion.
base::Result<rp::IntegrationTestCompleteOutput> WorkflowControlPlane::CompleteIntegrationTest(
    const base::Context& ctx, const rp::IntegrationTestCompleteInput& input) {
  return run(ctx, kCompleteIntegrationTest, input);
}

}  // namespace runner::controlplane
