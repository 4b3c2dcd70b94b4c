// The records a runner instance registers, heartbeats, drains and resumes
// with, including the safe-retry requests a heartbeat answer carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace runnerprotocol {

// The protocol every request of a runner names and every assignment carries.
inline constexpr std::string_view kProtocolVersion = "v2";

// The one record of this header with a check of its own. A default-constructed value does not pass
// it: the identity, the protocol version, the software version, at least one capability and the
// concurrency all have to be set first.
struct InstanceRegisterInput {
  std::string runner_group_uuid;
  std::string executor_key;
  // Validate does not look at this field, so an instance without a token can still register; the
  // key is then left out of the JSON.
  std::string control_token;  // the one already held for this executor, if any
  std::string protocol_version;
  std::string software_version;
  // Needs 1 to 64 entries. Validate counts them only, so an empty or repeated entry passes.
  std::vector<std::string> capabilities;
  // The default 0 lies outside the accepted range of 1 to 64, so a forgotten assignment fails in
  // Validate instead of registering an instance without capacity.
  int64_t max_concurrency = 0;

  static constexpr std::string_view kName = "InstanceRegisterInput";
  // Ties each JSON key to its member. A new member has to be added here as well, or it stays out
  // of the JSON. Only control_token is dropped when empty; the other six keys are written whatever
  // they hold.
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_group_uuid", &InstanceRegisterInput::runner_group_uuid),
                      base::json::field("executor_key", &InstanceRegisterInput::executor_key),
                      base::json::field("control_token", &InstanceRegisterInput::control_token, base::json::OmitEmpty),
                      base::json::field("protocol_version", &InstanceRegisterInput::protocol_version),
                      base::json::field("software_version", &InstanceRegisterInput::software_version),
                      base::json::field("capabilities", &InstanceRegisterInput::capabilities),
                      base::json::field("max_concurrency", &InstanceRegisterInput::max_concurrency));

  // Checked before Register is sent.
  [[nodiscard]] base::Result<> Validate() const;
};

// The answer of Register, Drain and Resume.
struct InstanceRegisterOutput {
  std::string runner_group_uuid;
  std::string runner_instance_uuid;
  std::string instance_status;
  std::string protocol_version;
  std::string software_version;
  std::vector<std::string> capabilities;
  int64_t max_concurrency = 0;
  // This record has no Validate, so a caller that times its heartbeats by this value sees a zero
  // or negative number as it came.
  int64_t heartbeat_interval_seconds = 0;
  int64_t lease_timeout_seconds = 0;
  bool drain = false;
  // Heartbeat and resume requests carry a field of this name too, while a drain request does not.
  std::string control_token;

  static constexpr std::string_view kName = "InstanceRegisterOutput";
  // No field is marked OmitEmpty here, so zero numbers, a false drain and an empty token are
  // written out, unlike the empty token of InstanceRegisterInput.
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_group_uuid", &InstanceRegisterOutput::runner_group_uuid),
      base::json::field("runner_instance_uuid", &InstanceRegisterOutput::runner_instance_uuid),
      base::json::field("instance_status", &InstanceRegisterOutput::instance_status),
      base::json::field("protocol_version", &InstanceRegisterOutput::protocol_version),
      base::json::field("software_version", &InstanceRegisterOutput::software_version),
      base::json::field("capabilities", &InstanceRegisterOutput::capabilities),
      base::json::field("max_concurrency", &InstanceRegisterOutput::max_concurrency),
      base::json::field("heartbeat_interval_seconds", &InstanceRegisterOutput::heartbeat_interval_seconds),
      base::json::field("lease_timeout_seconds", &InstanceRegisterOutput::lease_timeout_seconds),
      base::json::field("drain", &InstanceRegisterOutput::drain),
      base::json::field("control_token", &InstanceRegisterOutput::control_token));
};

// Instance, token and protocol version are written with every heartbeat; the other six fields drop
// out when empty, so a heartbeat can be sent without repeating what was registered. There is no
// Validate, so the bounds of InstanceRegisterInput are not applied to capabilities and
// max_concurrency here.
struct InstanceHeartbeatInput {
  std::string runner_instance_uuid;
  std::string control_token;
  std::string protocol_version;
  std::string software_version;
  std::vector<std::string> capabilities;
  // Zero is left out of the JSON, so on the wire an unset limit and a limit of 0 look the same.
  int64_t max_concurrency = 0;
  std::string requested_status;  // "draining", "busy" or "idle"
  // Nothing in this record shortens the text, so the bound has to be kept by the code that fills
  // the field.
  std::string last_claim_error;  // at most 512 bytes
  std::string last_outbox_retired;

  static constexpr std::string_view kName = "InstanceHeartbeatInput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_instance_uuid", &InstanceHeartbeatInput::runner_instance_uuid),
      base::json::field("control_token", &InstanceHeartbeatInput::control_token),
      base::json::field("protocol_version", &InstanceHeartbeatInput::protocol_version),
      base::json::field("software_version", &InstanceHeartbeatInput::software_version, base::json::OmitEmpty),
      base::json::field("capabilities", &InstanceHeartbeatInput::capabilities, base::json::OmitEmpty),
      base::json::field("max_concurrency", &InstanceHeartbeatInput::max_concurrency, base::json::OmitEmpty),
      base::json::field("requested_status", &InstanceHeartbeatInput::requested_status, base::json::OmitEmpty),
      base::json::field("last_claim_error", &InstanceHeartbeatInput::last_claim_error, base::json::OmitEmpty),
      base::json::field("last_outbox_retired", &InstanceHeartbeatInput::last_outbox_retired, base::json::OmitEmpty));
};

// A safe-retry request for one of this instance's executions.
struct RetryRequest {
  std::string request_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string blocker_code;

  static constexpr std::string_view kName = "RetryRequest";
  // All four keys are written even when empty, so an empty blocker_code shows up as an empty
  // string and not as a missing key.
  static constexpr auto kFields =
      std::make_tuple(base::json::field("request_uuid", &RetryRequest::request_uuid),
                      base::json::field("runner_execution_uuid", &RetryRequest::runner_execution_uuid),
                      base::json::field("workspace_lease_uuid", &RetryRequest::workspace_lease_uuid),
                      base::json::field("blocker_code", &RetryRequest::blocker_code));
};

// Carries the same fields as InstanceRegisterOutput with two differences: there is no
// control_token, so a heartbeat answer has no place for a new one, and retry_requests is added. A
// field that both answers share has to be changed in both records.
struct InstanceHeartbeatOutput {
  std::string runner_group_uuid;
  std::string runner_instance_uuid;
  std::string instance_status;
  std::string protocol_version;
  std::string software_version;
  std::vector<std::string> capabilities;
  int64_t max_concurrency = 0;
  int64_t heartbeat_interval_seconds = 0;
  int64_t lease_timeout_seconds = 0;
  bool drain = false;
  // An empty list is left out of the JSON, so an answer without this key asks for no retries.
  std::vector<RetryRequest> retry_requests;

  static constexpr std::string_view kName = "InstanceHeartbeatOutput";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("runner_group_uuid", &InstanceHeartbeatOutput::runner_group_uuid),
      base::json::field("runner_instance_uuid", &InstanceHeartbeatOutput::runner_instance_uuid),
      base::json::field("instance_status", &InstanceHeartbeatOutput::instance_status),
      base::json::field("protocol_version", &InstanceHeartbeatOutput::protocol_version),
      base::json::field("software_version", &InstanceHeartbeatOutput::software_version),
      base::json::field("capabilities", &InstanceHeartbeatOutput::capabilities),
      base::json::field("max_concurrency", &InstanceHeartbeatOutput::max_concurrency),
      base::json::field("heartbeat_interval_seconds", &InstanceHeartbeatOutput::heartbeat_interval_seconds),
      base::json::field("lease_timeout_seconds", &InstanceHeartbeatOutput::lease_timeout_seconds),
      base::json::field("drain", &InstanceHeartbeatOutput::drain),
      base::json::field("retry_requests", &InstanceHeartbeatOutput::retry_requests, base::json::OmitEmpty));
};

// Names the instance by its UUID alone; unlike the heartbeat and resume requests it has no
// control_token.
struct InstanceDrainInput {
  std::string runner_instance_uuid;
  // The record stores the text as given, so redaction has to happen before it is set. An empty
  // reason is left out of the JSON.
  std::string drain_reason;  // redacted

  static constexpr std::string_view kName = "InstanceDrainInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_instance_uuid", &InstanceDrainInput::runner_instance_uuid),
                      base::json::field("drain_reason", &InstanceDrainInput::drain_reason, base::json::OmitEmpty));
};

// Neither field is marked OmitEmpty, so a missing token is sent as an empty string.
struct InstanceResumeInput {
  std::string runner_instance_uuid;
  std::string control_token;

  static constexpr std::string_view kName = "InstanceResumeInput";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("runner_instance_uuid", &InstanceResumeInput::runner_instance_uuid),
                      base::json::field("control_token", &InstanceResumeInput::control_token));
};

}  // namespace runnerprotocol
