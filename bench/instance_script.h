// The runner instance workflows a loopback control plane answers for a
// serve that a benchmark starts: registration, heartbeats and drain.
#pragma once

namespace bench {

inline constexpr const char* kInstanceScript = R"({
  "runner.instance-register": {"states": [{"state_name": "completed", "state_data": {
    "runner_group_uuid": "group-1", "runner_instance_uuid": "instance-1", "instance_status": "active",
    "protocol_version": "v2", "control_token": "control-token-0123456789abcdef0123456789",
    "heartbeat_interval_seconds": 30, "lease_timeout_seconds": 90}}]},
  "runner.instance-heartbeat": {"states": [{"state_name": "completed", "state_data": {
    "runner_group_uuid": "group-1", "runner_instance_uuid": "instance-1", "instance_status": "active",
    "protocol_version": "v2", "heartbeat_interval_seconds": 30}}]},
  "runner.instance-drain": {"states": [{"state_name": "completed", "state_data": {
    "runner_group_uuid": "group-1", "runner_instance_uuid": "instance-1", "instance_status": "draining",
    "protocol_version": "v2", "drain": true}}]}
})";

}  // namespace bench
