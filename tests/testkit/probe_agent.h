// The shell line a stand-in agent runtime ends with: the probe's one result
// line, made from the variables the runner gives the runtime.
#pragma once

namespace testkit {

inline constexpr const char* kPrintProbe =
    R"(printf '{"protocol_version":"%s","runtime_profile":"%s","status":"completed","cwd_verified":true,)"
    R"("correlations":{"organization_uuid":"%s","runner_group_uuid":"%s","runner_instance_uuid":"%s",)"
    R"("runner_execution_uuid":"%s","workspace_lease_uuid":"%s","actor_uuid":"%s","session_uuid":"%s",)"
    R"("ticket_uuid":"%s","ticket_git_work_uuid":"%s","repository_uuid":"%s","worktree_uuid":"%s"}}\n' )"
    R"("$QUARNEL_RUNNER_PROTOCOL_VERSION" "$QUARNEL_RUNTIME_PROFILE" "$QUARNEL_ORGANIZATION_UUID" )"
    R"("$QUARNEL_RUNNER_GROUP_UUID" "$QUARNEL_RUNNER_INSTANCE_UUID" "$QUARNEL_RUNNER_EXECUTION_UUID" )"
    R"("$QUARNEL_WORKSPACE_LEASE_UUID" "$QUARNEL_ACTOR_UUID" "$QUARNEL_SESSION_UUID" "$QUARNEL_TICKET_UUID" )"
    R"("$QUARNEL_TICKET_GIT_WORK_UUID" "$QUARNEL_REPOSITORY_UUID" "$QUARNEL_WORKTREE_UUID")"
    "\n";

}  // namespace testkit
