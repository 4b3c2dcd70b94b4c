/*
 * Builds the environment of the agent runtime child as NAME=value strings. runtimeEnvironment
 * fills one map in layers: allow-listed inherited variables first, then fixed values, then the
 * assignment, local tool and scratch entries that apply. Each layer assigns by name, so the order
 * of the steps decides which value wins. processEnvironment copies the current process's variables
 * in the form the first layer reads.
 */
#include "runner/runtime/environment.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/path.h"
#include "runnerprotocol/runtime_profiles.h"
#include "runnertools/sandbox_scratch.h"

extern char** environ;

namespace runner::runtime {
namespace {

// Names match exactly and by case, and an inherited variable not listed here is dropped without
// notice.
constexpr auto kInheritedEnvironment = std::to_array<std::string_view>(
    {"LANG", "LC_ALL", "LC_CTYPE", "PATH", "PATHEXT", "SSL_CERT_DIR", "SSL_CERT_FILE", "SystemRoot", "TMP", "TEMP",
     "TMPDIR", "WINDIR"});

bool isToolProfile(std::string_view profile) {
  return profile == runnerprotocol::kSoftwareDevelopmentProfile || profile == runnerprotocol::kSandboxProfile;
}

void addAssignment(std::map<std::string, std::string>& env, const runnerprotocol::Assignment& a) {
  env["QUARNEL_RUNNER_PROTOCOL_VERSION"] = a.protocol_version;
  env["QUARNEL_RUNTIME_PROFILE"] = a.runtime_profile;
  env["QUARNEL_ORGANIZATION_UUID"] = a.organization_uuid;
  env["QUARNEL_RUNNER_GROUP_UUID"] = a.runner_group_uuid;
  env["QUARNEL_RUNNER_INSTANCE_UUID"] = a.runner_instance_uuid;
  // The launcher marks tool commands with this name and QUARNEL_WORKTREE_UUID for the next start's
  // recovery to find; a rename has to be made there too.
  env["QUARNEL_RUNNER_EXECUTION_UUID"] = a.runner_execution_uuid;
  env["QUARNEL_WORKSPACE_LEASE_UUID"] = a.workspace_lease_uuid;
  env["QUARNEL_ACTOR_UUID"] = a.actor_uuid;
  env["QUARNEL_SESSION_UUID"] = a.agent_session_uuid;
  env["QUARNEL_TICKET_UUID"] = a.ticket_uuid;
  env["QUARNEL_TICKET_GIT_WORK_UUID"] = a.ticket_git_work_uuid;
  env["QUARNEL_REPOSITORY_UUID"] = a.repository_uuid;
  env["QUARNEL_WORKTREE_UUID"] = a.worktree_uuid;
  // Without a profile these names are absent, not empty, whereas an empty assignment field above
  // still sets its name.
  if (const auto& p = a.execution_profile) {
    env["QUARNEL_EXECUTION_PROFILE_UUID"] = p->profile_uuid;
    env["QUARNEL_EXECUTION_PROFILE_DIGEST"] = p->profile_digest;
    env["QUARNEL_EXECUTION_ENVIRONMENT_ID"] = p->environment_id;
    env["QUARNEL_EXECUTION_ENVIRONMENT_DIGEST"] = p->environment_digest;
    env["QUARNEL_EXECUTION_OPERATING_SYSTEM"] = p->operating_system;
    env["QUARNEL_EXECUTION_ARCHITECTURE"] = p->architecture;
    env["QUARNEL_DEPENDENCY_LOCK_DIGEST"] = p->dependency_lock_digest;
  }
}

void addLocalTools(std::map<std::string, std::string>& env, const RuntimeLocalTools& tools) {
  env["QUARNEL_RUNNER_LOCAL_TOOL_PROTOCOL"] = tools.Protocol;
  env["QUARNEL_RUNNER_LOCAL_TOOL_SOCKET"] = tools.SocketPath;
  env["QUARNEL_RUNNER_LOCAL_TOOL_TOKEN"] = tools.Authorization;
  env["QUARNEL_RUNNER_LOCAL_TOOL_NAMES"] = tools.ToolNamesJSON;
  // Zero or less leaves the variable out, so the child is not handed a zero timeout.
  if (tools.TimeoutSeconds > 0) env["QUARNEL_RUNNER_LOCAL_TOOL_TIMEOUT_SECONDS"] = std::to_string(tools.TimeoutSeconds);
}

void addScratch(std::map<std::string, std::string>& env, const std::string& scratch) {
  using base::filepath::join;
  const std::string home = runnertools::scratchHome(scratch);
  const std::string tmp = runnertools::scratchTmp(scratch);
  env["HOME"] = home;
  env["TMP"] = tmp;
  env["TEMP"] = tmp;
  env["TMPDIR"] = tmp;
  env["XDG_CACHE_HOME"] = join({home, ".cache"});
  env["XDG_CONFIG_HOME"] = join({home, ".config"});
  env["XDG_STATE_HOME"] = join({home, ".local/state"});
}

}  // namespace

std::vector<std::string> runtimeEnvironment(const RuntimeEnvironmentInput& in) {
  std::map<std::string, std::string> env;  // one value per name, the later rule winning
  for (const auto& entry : in.RunnerEnvironment) {
    // Splits at the first equals sign only, so LC_ALL=a=b keeps the value a=b; of repeated names
    // the last entry wins.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (std::ranges::find(kInheritedEnvironment, name) != kInheritedEnvironment.end()) env[name] = entry.substr(eq + 1);
  }
  env["QUARNEL_AGENT_TOKEN"] = in.AgentToken;
  env["QUARNEL_API_URL"] = in.CoreAPIURL;
  env["QUARNEL_WORKFLOW_API_URL"] = in.WorkflowAPIURL;
  env["QUARNEL_AGENT_LOG_LEVEL"] = in.LogLevel;
  if (in.Assignment) addAssignment(env, *in.Assignment);
  // A session alone is not enough: the assignment must also name a tool profile.
  if (in.LocalTools && in.Assignment && isToolProfile(in.Assignment->runtime_profile)) addLocalTools(env, *in.LocalTools);
  // Has to follow the inherited layer, whose TMP, TEMP and TMPDIR it replaces; earlier, the
  // runner's own paths would win.
  if (!in.Scratch.empty()) addScratch(env, in.Scratch);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  // environ can be null, for instance after clearenv, which gives an empty list.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace runner::runtime
