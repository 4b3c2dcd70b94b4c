// Valid records the validator tables start from; each case breaks one rule.
// The probe assignment they build on is testkit::probeAssignment().
#pragma once

#include <string>
#include <vector>

#include "runnerprotocol/assignment.h"
#include "runnerprotocol/execution_profile.h"
#include "runnerprotocol/integration_test.h"
#include "runnerprotocol/local_tool_policy.h"
#include "testkit/records.h"

namespace fixtures {

// The arguments run opposite to the std::string constructor's, and swapping them still compiles:
// repeat('a', 64) is 64 letters, but repeat(64, 'a') is 97 at signs.
inline std::string repeat(char c, size_t n) { return std::string(n, c); }

// Exactly 40 and 64 lowercase hex digits, the sixteen digits repeated; keep the lengths when
// editing.
inline const std::string kHead40 = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kHead64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The catalog of lintCommand() and testCommand(), computed independently
// from its canonical bytes with sha256sum.
inline const std::string kCatalogDigest = "92ae809ddd0813986a3a64242cc229289809b1ff7d26f50f674bdc0fe41b3185";

// kCatalogDigest is a fixed literal covering this command and testCommand(), so an edit that
// changes their canonical bytes needs a newly computed digest.
inline runnerprotocol::ProfileCommand lintCommand() {
  return {
      .command_id = "lint",
      .argv = {"ruff", "check", "."},
      .command_class = "lint",
      .working_directory = ".",
      .timeout_seconds = 600,
      .max_output_bytes = 65536,
      .required = true,
  };
}

// Unlike lintCommand(), this sets an environment. Its names are out of alphabetical order and one
// value holds a space and an ampersand; tidying these could change the catalog bytes behind
// kCatalogDigest.
inline runnerprotocol::ProfileCommand testCommand() {
  return {
      .command_id = "test",
      .argv = {"pytest", "-q"},
      .command_class = "test",
      .environment = {{"TZ", "UTC"}, {"PYTEST_ADDOPTS", "-k a&b"}},
      .working_directory = "src",
      .timeout_seconds = 1200,
      .max_output_bytes = 262144,
      .required = true,
  };
}

// The alias address falls inside the /24 block of the egress rule, so change the two together. The
// two secret bindings carry the same 32 hex digits in two spellings, lowercase with hyphens and
// uppercase without.
inline runnerprotocol::IntegrationTestSpec smokeSpec() {
  return {
      .test_id = "api-smoke",
      .argv = {"pytest", "tests/integration"},
      .timeout_seconds = 600,
      .max_output_bytes = 65536,
      .network_mode = "pod-policy",
      .egress_rules = std::vector<runnerprotocol::IntegrationTestEgressRule>{{"203.0.113.0/24", {443, 8443}}},
      .host_aliases = std::vector<runnerprotocol::IntegrationTestHostAlias>{{"api.example.test", "203.0.113.10"}},
      .secret_bindings =
          std::vector<runnerprotocol::IntegrationTestSecretBinding>{
              {"01234567-89ab-cdef-0123-456789abcdef", "api-token", "API_TOKEN"},
              {"0123456789ABCDEF0123456789ABCDEF", "db.password", "DB_URL"},
          },
  };
}

// A prebuilt-image profile for the architecture the tests run on.
inline runnerprotocol::RepositoryExecutionProfile prebuiltProfile() {
  // Asked for at run time, so the profile fits whichever machine runs the tests; a result of "x"
  // would give the capability "arch-x".
  const std::string arch(runnerprotocol::runnerArchitecture());
  // Several fields must agree. The environment and dependency capabilities repeat the 64 digits of
  // their digests, with "env-" or "deps-" in place of "sha256:". The catalog digest holds only for
  // these two commands, so a caller that replaces them must recompute it. The integration test
  // list is empty but present, which encodes as [] and not null.
  return {
      .protocol_version = "repository-execution-profile-v2",
      .profile_uuid = "profile-1",
      .profile_digest = repeat('a', 64),
      .runtime_family = "python",
      .toolchains = {{"python", "3.12"}, {"uv", "0.4.0"}},
      .environment_id = "python-3.12",
      .environment_digest = "sha256:" + repeat('b', 64),
      .environment_capability = "env-" + repeat('b', 64),
      .operating_system = "linux",
      .operating_system_capability = "os-linux",
      .architecture = arch,
      .architecture_capability = "arch-" + arch,
      .dependency_lock_digest = "sha256:" + repeat('c', 64),
      .dependency_capability = "deps-" + repeat('c', 64),
      .dependency_mode = "prebuilt-image",
      .cache_mode = "read-only-image-layers",
      .command_catalog_digest = kCatalogDigest,
      .commands = {lintCommand(), testCommand()},
      .integration_tests = std::vector<runnerprotocol::IntegrationTestSpec>{},
  };
}

// An architecture-neutral profile whose dependencies a session prepares.
inline runnerprotocol::RepositoryExecutionProfile sessionProfile() {
  // Only the fields that differ are changed; the commands stay, so the copied catalog digest still
  // matches them.
  auto p = prebuiltProfile();
  p.environment_digest.clear();
  // With the environment digest cleared, the capability can no longer be built from its digits and
  // becomes a fixed name.
  p.environment_capability = "universal-coding-v1";
  p.dependency_lock_digest.clear();
  p.cache_mode.clear();
  p.dependency_mode = "session-prepared";
  p.dependency_kind = "python-uv";
  // Ends in the dependency_kind set just above, so the two change together.
  p.dependency_capability = "deps-kind-python-uv";
  p.dependency_lock_files = {"pyproject.toml", "uv.lock"};
  p.architecture = "any";
  // The copied value names the test machine's architecture, which would contradict "any".
  p.architecture_capability.clear();
  return p;
}

// sessionProfile() whose one command, required, prints file: it passes once
// the agent has written it.
inline runnerprotocol::RepositoryExecutionProfile sessionProfileReading(const std::string& file) {
  auto p = sessionProfile();
  // cat exits with a non-zero status while the file is missing, which is what makes the command
  // fail at first. The file name is an argv element of its own, so spaces in it do not split it.
  p.commands = {{.command_id = "lint",
                 .argv = {"cat", file},
                 .command_class = "lint",
                 .working_directory = ".",
                 .timeout_seconds = 60,
                 .max_output_bytes = 65536,
                 .required = true}};
  // The copied digest covers lintCommand() and testCommand(), so it has to be computed afresh for
  // the replaced list.
  p.command_catalog_digest = runnerprotocol::ProfileCommandCatalogDigest(p.commands).value();
  return p;
}

inline runnerprotocol::LocalToolPolicy codingPolicy() {
  runnerprotocol::LocalToolPolicy p{
      .protocol_version = "runner-local-tools-v2",
      .code_exec_enabled = true,
      .shell_exec_enabled = true,
      .max_request_bytes = 65536,
      .max_response_bytes = 262144,
      .max_file_bytes = 262144,
      .max_search_file_bytes = 1048576,
      .max_search_matches = 200,
      .max_directory_entries = 2000,
      .max_git_output_bytes = 262144,
      .max_command_output_bytes = 262144,
  };
  // The list is taken from the library's own constant, so the fixture follows when a tool is added
  // or removed there.
  for (std::string_view tool : runnerprotocol::kReviewedCodingToolSurface) p.allowed_tools.emplace_back(tool);
  return p;
}

inline runnerprotocol::LocalToolPolicy sandboxPolicy() {
  auto p = codingPolicy();
  p.runtime_profile = "sandbox-v1";
  // codingPolicy() has already filled the list; without this, the sandbox tools would be appended
  // to the coding ones. The size limits are kept as they are.
  p.allowed_tools.clear();
  for (std::string_view tool : runnerprotocol::kReviewedSandboxToolSurface) p.allowed_tools.emplace_back(tool);
  return p;
}

// Starts from the probe assignment and replaces the runtime profile, tool policy and execution
// profile; everything else keeps the probe's values.
inline runnerprotocol::Assignment codingAssignment() {
  auto a = testkit::probeAssignment();
  a.runtime_profile = "software-development-v1";
  a.local_tool_policy = codingPolicy();
  a.execution_profile = prebuiltProfile();
  return a;
}

// Built from nothing, not from the probe, so a field not named here keeps its default. It fills
// sandbox and sets no execution profile, the reverse of what codingAssignment() sets. The runtime
// profile must match the one in sandboxPolicy(). The 90-second lease spans three 30-second
// heartbeats, and the source sha256 is 64 bare digits without the "sha256:" prefix used in the
// profiles.
inline runnerprotocol::Assignment sandboxAssignment() {
  return {
      .protocol_version = "v2",
      .runtime_profile = "sandbox-v1",
      .organization_uuid = "org-1",
      .runner_group_uuid = "group-1",
      .runner_instance_uuid = "instance-1",
      .runner_execution_uuid = "execution-1",
      .actor_uuid = "actor-1",
      .agent_session_uuid = "session-1",
      .worktree_uuid = "worktree-1",
      .timings = {.heartbeat_interval_seconds = 30, .lease_timeout_seconds = 90},
      .local_tool_policy = sandboxPolicy(),
      .sandbox =
          runnerprotocol::SandboxAssignment{
              .source = {.storage_object_uuid = "object-1", .sha256 = repeat('d', 64), .size_bytes = 1024},
              .network_policy = "deny",
          },
  };
}

}  // namespace fixtures
