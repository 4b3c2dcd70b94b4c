/*
 * Builds a fixed assignment in which only the four identifiers passed in vary, so equal ids give
 * equal records.
 */
#include "testkit/records.h"

namespace testkit {

runnerprotocol::Assignment probeAssignment(const ProbeIds& ids) {
  // Designated initializers must follow the order in which the struct declares its members. The
  // lease timeout of 90 seconds spans three heartbeat intervals of 30.
  return {
      .protocol_version = "v2",
      .runtime_profile = "workspace-probe-v1",
      .organization_uuid = "org-1",
      .runner_group_uuid = "group-1",
      .runner_instance_uuid = "instance-1",
      .runner_execution_uuid = ids.execution,
      .workspace_lease_uuid = ids.lease,
      .actor_uuid = "actor-1",
      .agent_session_uuid = "session-1",
      .ticket_uuid = "ticket-1",
      .ticket_git_work_uuid = ids.work,
      .repository_uuid = "repo-1",
      .worktree_uuid = ids.worktree,
      .branch_ref = "refs/heads/feature/one",
      .target_ref = "refs/heads/main",
      .base_oid = "0123456789abcdef0123456789abcdef01234567",
      .timings = {.heartbeat_interval_seconds = 30, .lease_timeout_seconds = 90},
  };
}

}  // namespace testkit
