// A valid worker configuration and envelope, a real standalone snapshot of
// a committed head and a scripted command runner, shared by the worker's tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "runner/integration/worker_config.h"
#include "runnertools/command_runner.h"
#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace runner::integration::testing {

// Answers every run with one outcome and keeps the specifications it got.
class ScriptedRunner final : public runnertools::CommandRunner {
 public:
  explicit ScriptedRunner(runnertools::CommandOutcome answer) : answer_(std::move(answer)) {}
  runnertools::CommandOutcome Run(const base::Context&, const runnertools::CommandSpec& spec) const override {
    std::lock_guard lock(mu_);
    seen_.push_back(spec);
    return answer_;
  }
  std::vector<runnertools::CommandSpec> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  runnertools::CommandOutcome answer_;
  mutable std::mutex mu_;
  mutable std::vector<runnertools::CommandSpec> seen_;
};

inline runnerprotocol::IntegrationTestSpec validTest() {
  return {.test_id = "api-smoke",
          .argv = {"/bin/sh", "-c", "exit 0"},
          .timeout_seconds = 60,
          .max_output_bytes = 4096,
          .network_mode = "pod-policy",
          .egress_rules = std::vector<runnerprotocol::IntegrationTestEgressRule>{},
          .host_aliases = std::vector<runnerprotocol::IntegrationTestHostAlias>{},
          .secret_bindings = std::vector<runnerprotocol::IntegrationTestSecretBinding>{
              {"01234567-89ab-cdef-0123-456789abcdef", "api-token", "API_TOKEN"},
              {"0123456789ABCDEF0123456789ABCDEF", "db.password", "DB_PASSWORD"}}};
}

inline IntegrationTestWorkerConfig validConfig(const std::string& head = std::string(40, 'a')) {
  return {.schema = "runner-integration-test-worker-v1",
          .integration_test_attempt_uuid = "attempt-1",
          .runner_execution_uuid = "execution-1",
          .workspace_lease_uuid = "lease-1",
          .head_oid = head,
          .command_digest = std::string(64, 'c'),
          .secret_binding_digest = std::string(64, 'd'),
          .test = validTest()};
}

inline runnerprotocol::IntegrationTestCredentialEnvelope validEnvelope(std::string expiresAt = "2030-01-01T00:00:00Z") {
  return {.schema = "runner-integration-test-envelope-v1",
          .integration_test_attempt_uuid = "attempt-1",
          .expires_at = std::move(expiresAt),
          .environment = {{"API_TOKEN", "token-value-1"}, {"DB_PASSWORD", "db-password-2"}}};
}

template <class T>
void writeJSON(const std::string& path, const T& record) {
  testkit::writeFile(path, *base::json::encode(record), 0600);
}

// A source repository with one commit and, beside it, the standalone clone
// the snapshotter would make of it: no remote, HEAD detached at the commit.
struct Snapshot {
  testkit::TempDir dir;
  testkit::GitRepo source{dir.join("source")};
  std::string head = source.commitFile("README.md", "hello\n", "initial");
  std::string path = dir.join("snapshot");

  Snapshot() {
    testkit::runGitIn(dir.str(), {"clone", "--quiet", "--no-hardlinks", "--no-checkout", "--", source.dir(), path});
    testkit::runGitIn(path, {"remote", "remove", "origin"});
    testkit::runGitIn(path, {"checkout", "--quiet", "--detach", head});
  }
};

}  // namespace runner::integration::testing
