// The child the capture crash test kills at a chosen step and starts again:
//   capture_crash_child <state file> <repo> <base> <head> <core API URL>
//                       <artifact root> <kill point or "">
// It captures the repository's head with the control plane's record kept in
// the state file, prints the resulting state and exits 0, or prints the
// error and exits 1.
#include <cstdio>
#include <string>

#include "auth/token_source.h"
#include "base/context.h"
#include "runner/artifacts/artifact_control_fake.h"
#include "runner/artifacts/capture.h"

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  auto control = std::make_shared<artifact_test::FakeArtifactControl>();
  control->stateFile = argv[1];
  control->killAt = argv[7];
  const std::string root = argv[6];
  auto transport = MUST(runner::artifacts::CoreAPIArtifactTransport::createWithTokenSource(
      argv[5], auth::NewStaticTokenSource("artifact-api-token-0123456789"), root + "/transfer"));
  auto manager = MUST(runner::artifacts::CodingArtifactManager::create(control, transport, {}, root + "/capture"));
  runnerprotocol::Assignment assignment;
  assignment.organization_uuid = "org-1";
  assignment.runner_execution_uuid = "exec-1";
  assignment.workspace_lease_uuid = "lease-1";
  assignment.ticket_git_work_uuid = "work-1";
  assignment.agent_session_uuid = "session-1";
  assignment.repository_uuid = "repo-1";
  assignment.base_oid = argv[3];
  const runner::interfaces::WorktreeSnapshot snapshot{argv[2], "refs/heads/main", argv[4], false, {}, {}, ""};
  auto captured = manager->Capture(base::Context::background(), assignment, snapshot);
  if (!captured) {
    std::printf("%s\n", captured.error().text().c_str());
    return 1;
  }
  std::printf("%s %s\n", captured->state.c_str(), captured->artifact_sha256.c_str());
  return 0;
}
