// The records of a claimed execution's life: execution heartbeats and
// completion, the two answers to a safe-retry request, and the Git
// observations of a ticket's work. The outbox stores completions and
// observations as JSON before it sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "runnerprotocol/assignment.h"
#include "runnerprotocol/execution_profile.h"

namespace runnerprotocol {

// Names the runner instance, the execution and its workspace lease in every heartbeat. An empty
// phase or head_oid is left out of the JSON, so an unknown head is a missing key and not an empty
// text.
struct ExecutionHeartbeatInput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string phase;     // the in-flight local phase, e.g. "preparing"
  std::string head_oid;  // the worktree's head, when known
  // Written even when empty, unlike in ExecutionCompleteInput.
  std::string control_token;

  static constexpr std::string_view kName = "ExecutionHeartbeatInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_instance_uuid", &ExecutionHeartbeatInput::runner_instance_uuid),
                      base::json::field("runner_execution_uuid", &ExecutionHeartbeatInput::runner_execution_uuid),
                      base::json::field("workspace_lease_uuid", &ExecutionHeartbeatInput::workspace_lease_uuid),
                      base::json::field("phase", &ExecutionHeartbeatInput::phase, base::json::OmitEmpty),
                      base::json::field("head_oid", &ExecutionHeartbeatInput::head_oid, base::json::OmitEmpty),
                      base::json::field("control_token", &ExecutionHeartbeatInput::control_token));
};

// The answer to a heartbeat. Its assignment is nullopt when none was given, so test it before
// reading.
struct ExecutionHeartbeatOutput {
  std::optional<Assignment> assignment;  // the control plane's current view
  std::string phase;
  std::string heartbeat_at;  // not interpreted

  static constexpr std::string_view kName = "ExecutionHeartbeatOutput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("assignment", &ExecutionHeartbeatOutput::assignment, base::json::OmitEmpty),
                      base::json::field("phase", &ExecutionHeartbeatOutput::phase),
                      base::json::field("heartbeat_at", &ExecutionHeartbeatOutput::heartbeat_at));
};

// The final report of an execution. The outbox keeps it as JSON before sending, so its keys and
// their meaning must stay readable for completions that are already stored.
struct ExecutionCompleteInput {
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string outcome;  // "completed", "failed" or "blocked"
  // Left out when empty. RepositoryExecutionProfile::ValidateCommandEvidence judges evidence
  // against a final head, so the evidence below only means something together with the commit it
  // ran on.
  std::string head_oid;
  // This and failure_summary are left out when empty, so a completion that sets neither carries no
  // failure keys at all.
  std::string failure_code;
  std::string failure_summary;  // redacted, one line
  // An empty list is left out, so here empty and absent are the same on the wire, unlike the
  // optional lists of an environment build. ValidateCommandEvidence accepts one entry for a
  // command, not several.
  std::vector<CommandEvidence> validation_evidence;
  // Left out when empty. A stored completion holds the token only if it was set when the JSON was
  // written.
  std::string control_token;

  static constexpr std::string_view kName = "ExecutionCompleteInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_instance_uuid", &ExecutionCompleteInput::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &ExecutionCompleteInput::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &ExecutionCompleteInput::workspace_lease_uuid),
      base::json::field("outcome", &ExecutionCompleteInput::outcome),
      base::json::field("head_oid", &ExecutionCompleteInput::head_oid, base::json::OmitEmpty),
      base::json::field("failure_code", &ExecutionCompleteInput::failure_code, base::json::OmitEmpty),
      base::json::field("failure_summary", &ExecutionCompleteInput::failure_summary, base::json::OmitEmpty),
      base::json::field("validation_evidence", &ExecutionCompleteInput::validation_evidence, base::json::OmitEmpty),
      base::json::field("control_token", &ExecutionCompleteInput::control_token, base::json::OmitEmpty));
};

struct ExecutionCompleteOutput {
  std::string outcome;
  std::string completed_at;  // not interpreted
  // May be nullopt, so the outcome and time have to be usable without it.
  std::optional<Assignment> assignment;

  static constexpr std::string_view kName = "ExecutionCompleteOutput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("outcome", &ExecutionCompleteOutput::outcome),
                      base::json::field("completed_at", &ExecutionCompleteOutput::completed_at),
                      base::json::field("assignment", &ExecutionCompleteOutput::assignment, base::json::OmitEmpty));
};

// The answer that accepts a safe retry. request_uuid ties it to the request it answers, and none
// of its fields is marked OmitEmpty, so a missing worktree would show as an empty text.
struct ExecutionRetryReadyInput {
  std::string request_uuid;
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string worktree_uuid;
  std::string control_token;

  static constexpr std::string_view kName = "ExecutionRetryReadyInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("request_uuid", &ExecutionRetryReadyInput::request_uuid),
                      base::json::field("runner_instance_uuid", &ExecutionRetryReadyInput::runner_instance_uuid),
                      base::json::field("runner_execution_uuid", &ExecutionRetryReadyInput::runner_execution_uuid),
                      base::json::field("workspace_lease_uuid", &ExecutionRetryReadyInput::workspace_lease_uuid),
                      base::json::field("worktree_uuid", &ExecutionRetryReadyInput::worktree_uuid),
                      base::json::field("control_token", &ExecutionRetryReadyInput::control_token));
};

// The answer that refuses a safe retry, which may be given without a worktree to name. The failure
// code and summary are written even when empty, unlike in a completion, because a refusal is
// expected to carry its reason.
struct ExecutionRetryRejectInput {
  std::string request_uuid;
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string worktree_uuid;  // left out when empty, unlike in the ready answer
  std::string failure_code;
  std::string failure_summary;  // the redacted reason
  std::string control_token;

  static constexpr std::string_view kName = "ExecutionRetryRejectInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("request_uuid", &ExecutionRetryRejectInput::request_uuid),
      base::json::field("runner_instance_uuid", &ExecutionRetryRejectInput::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &ExecutionRetryRejectInput::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &ExecutionRetryRejectInput::workspace_lease_uuid),
      base::json::field("worktree_uuid", &ExecutionRetryRejectInput::worktree_uuid, base::json::OmitEmpty),
      base::json::field("failure_code", &ExecutionRetryRejectInput::failure_code),
      base::json::field("failure_summary", &ExecutionRetryRejectInput::failure_summary),
      base::json::field("control_token", &ExecutionRetryRejectInput::control_token));
};

// One observation of the Git state of a ticket's work.
struct GitObservationInput {
  std::string work_uuid;  // the assignment's ticket_git_work_uuid
  // After an observation numbered 7 the next one for the same work needs 8 or more. The counter
  // belongs to one work_uuid, so two works may use the same numbers.
  int64_t sequence = 0;   // strictly increasing within the work
  // Stored in the outbox together with the observation, so sending the stored JSON again repeats
  // the same key. Making a new key for a resend would make it look like another observation.
  std::string idempotency_key;
  std::string ref_name;
  // This and head_oid are left out when empty, so an unknown commit is never sent as an empty
  // text.
  std::string base_oid;
  std::string head_oid;
  // A plain flag that is always written: there is no way to say unknown, so it has to be set from
  // a real look at the worktree.
  bool dirty = false;
  std::optional<int64_t> ahead_count;  // nullopt: unknown; 0 is written
  std::optional<int64_t> behind_count;
  // Three states: true, false and not known. Write nullopt when the ancestry could not be found
  // out, since false is a statement that the head lacks the base.
  std::optional<bool> head_contains_base;
  std::string source;  // always "sabrel"

  static constexpr std::string_view kName = "GitObservationInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("work_uuid", &GitObservationInput::work_uuid),
      base::json::field("sequence", &GitObservationInput::sequence),
      base::json::field("idempotency_key", &GitObservationInput::idempotency_key),
      base::json::field("ref_name", &GitObservationInput::ref_name),
      base::json::field("base_oid", &GitObservationInput::base_oid, base::json::OmitEmpty),
      base::json::field("head_oid", &GitObservationInput::head_oid, base::json::OmitEmpty),
      base::json::field("dirty", &GitObservationInput::dirty),
      base::json::field("ahead_count", &GitObservationInput::ahead_count, base::json::OmitEmpty),
      base::json::field("behind_count", &GitObservationInput::behind_count, base::json::OmitEmpty),
      base::json::field("head_contains_base", &GitObservationInput::head_contains_base, base::json::OmitEmpty),
      base::json::field("source", &GitObservationInput::source));
};

// The source member starts empty and doesn't take this value by itself, so whoever fills an
// observation has to assign it.
inline constexpr std::string_view kGitObservationSource = "sabrel";

}  // namespace runnerprotocol
