// The wire records of the workflow API: start requests, workflow states,
// history pages and the identity answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace workflowapi {

using Object = std::map<std::string, base::json::Value>;

struct StartWorkflowRequest {
  std::string workflow_type;
  Object initial_data;
  std::string triggered_by;
  std::string actor;

  static constexpr std::string_view kName = "StartWorkflowRequest";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("workflow_type", &StartWorkflowRequest::workflow_type),
      base::json::field("initial_data", &StartWorkflowRequest::initial_data, base::json::OmitEmpty),
      base::json::field("triggered_by", &StartWorkflowRequest::triggered_by, base::json::OmitEmpty),
      base::json::field("actor", &StartWorkflowRequest::actor, base::json::OmitEmpty));
};

struct WorkflowState {
  std::string workflow_id;
  std::string workflow_type;
  std::string state_name;
  std::optional<Object> state_data;  // null or missing: none; {} stays apart
  bool is_terminal = false;
  std::string terminal_status;
  std::string created_at;
  Object metadata;

  static constexpr std::string_view kName = "WorkflowState";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("workflow_id", &WorkflowState::workflow_id),
      base::json::field("workflow_type", &WorkflowState::workflow_type),
      base::json::field("state_name", &WorkflowState::state_name),
      base::json::field("state_data", &WorkflowState::state_data, base::json::OmitEmpty),
      base::json::field("is_terminal", &WorkflowState::is_terminal),
      base::json::field("terminal_status", &WorkflowState::terminal_status, base::json::OmitEmpty),
      base::json::field("created_at", &WorkflowState::created_at, base::json::OmitEmpty),
      base::json::field("metadata", &WorkflowState::metadata, base::json::OmitEmpty));

  // The state data, empty when there was none.
  const Object& data() const {
    static const Object kNone;
    return state_data ? *state_data : kNone;
  }
};

struct WhoamiMembership {
  std::string org_uuid;
  std::string role;
  std::string invited_at;

  static constexpr std::string_view kName = "WhoamiMembership";
  static constexpr auto kFields = std::make_tuple(base::json::field("org_uuid", &WhoamiMembership::org_uuid),
                                                  base::json::field("role", &WhoamiMembership::role),
                                                  base::json::field("invited_at", &WhoamiMembership::invited_at));
};

struct WhoamiUser {
  std::string user_uuid;
  std::string email;

  static constexpr std::string_view kName = "WhoamiUser";
  static constexpr auto kFields = std::make_tuple(base::json::field("user_uuid", &WhoamiUser::user_uuid),
                                                  base::json::field("email", &WhoamiUser::email));
};

// The state data of the remote workflow "identity.user.whoami".
struct WhoamiStateData {
  std::string organization_uuid;
  WhoamiUser user;
  std::vector<WhoamiMembership> memberships;

  static constexpr std::string_view kName = "WhoamiStateData";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("organization_uuid", &WhoamiStateData::organization_uuid),
                      base::json::field("user", &WhoamiStateData::user),
                      base::json::field("memberships", &WhoamiStateData::memberships));
};

// Who the caller is; built by Whoami, not sent anywhere.
struct WhoamiResponse {
  std::string UserUUID;
  std::string AgentUUID;
  std::string OrganizationUUID;
  std::string Email;
  std::string PrincipalType;
  std::string TokenType;
  std::string Scope;
  std::vector<WhoamiMembership> Memberships;
  base::json::Value Raw;
};

}  // namespace workflowapi
