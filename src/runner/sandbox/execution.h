// The sandbox runtime: a "sandbox-v1" execution from its claimed source
// archive to stored result packages and a completion. Each execution gets
// private directories under one root, removed on every way out; the broker
// reports its phases, failures and completion.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runner/interfaces/collaborators.h"
#include "runner/sandbox/transport.h"
#include "runnerprotocol/assignment.h"
#include "runnertools/policy.h"
#include "sandboxworkspace/git.h"

namespace runner::sandbox {

inline constexpr int64_t kSandboxMaxEntries = 2000;
inline constexpr int64_t kSandboxMaxExpandedBytes = 1073741824;
inline constexpr int64_t kSandboxMaxRatio = 100;
inline constexpr base::Duration kSandboxHeartbeatInterval = std::chrono::seconds(30);
inline constexpr base::Duration kSandboxHeartbeatGrace = std::chrono::seconds(90);

struct SandboxRuntimeConfig {
  std::string Root;  // absolute; "sandboxes" beside the state database
  std::shared_ptr<SandboxBrokerTransport> Transport;
  std::string ImageDigest;  // the runner environment's digest, else the agent image's
  std::string GitBinary;    // the git found on the search path
};

// The private directories of one execution.
struct SandboxLayout {
  std::string Root;       // <root>/<execution id>
  std::string Source;     // holds "upload.zip" until it is unpacked
  std::string Workspace;  // the agent's working directory
  std::string GitDir;     // made by the input commit
  std::string Logs;
  std::string Packages;

  // Removes Root, then makes Root, Source, Workspace, Logs and Packages
  // (mode 0700) in that order; the first failure is returned.
  [[nodiscard]] base::Result<> create() const;
  // Removes Root with everything below it.
  [[nodiscard]] base::Result<> teardown() const;
};

// Refuses an execution id that is not a safe opaque identifier: "sandbox
// execution identity is unsafe".
[[nodiscard]] base::Result<SandboxLayout> sandboxLayout(std::string_view root, std::string_view executionUUID);

// The normalised tool policy of a valid "sandbox-v1" assignment: the
// sandbox surface narrowed to the assignment's allowed tools, its flags,
// its bounds (the read window excepted) and its approval rule.
runnertools::Policy sandboxToolPolicy(const runnerprotocol::Assignment& assignment);

class SandboxExecutionRuntime final : public runner::interfaces::SandboxRuntime {
 public:
  // Makes the root (and its parents) with mode 0700. Errors: "sandbox
  // runtime needs a transport and an absolute private root", "sandbox
  // private root could not be created".
  [[nodiscard]] static base::Result<std::shared_ptr<SandboxExecutionRuntime>> create(SandboxRuntimeConfig config);

  // The execution from its stored phase. A phase past "claimed" means a
  // restart interrupted it: it is reported as "sandbox_interrupted" (and
  // nothing is returned when that report went out). Otherwise: the
  // "preparing" heartbeat, the source downloaded, unpacked and recorded as
  // the input commit, "ready", the runtime token, "running", the agent
  // runtime with the sandbox tools under heartbeats, and the completion.
  // Failures are reported through the broker (and returned); a lost lease
  // abandons the execution without a completion. The layout is removed on
  // every way out.
  [[nodiscard]] base::Result<> Execute(const base::Context& ctx, std::string_view storedPhase,
                                       const runnerprotocol::Assignment& assignment,
                                       runner::interfaces::SandboxBrokerServices& broker) override;

  // Removes the execution's directory.
  [[nodiscard]] base::Result<> Remove(const base::Context& ctx, const state::LocalAssignment& row) override;

  const SandboxRuntimeConfig& config() const { return config_; }

 private:
  explicit SandboxExecutionRuntime(SandboxRuntimeConfig config) : config_(std::move(config)) {}
  SandboxRuntimeConfig config_;
};

}  // namespace runner::sandbox
