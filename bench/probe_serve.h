// What the benchmarks running a real `runner serve` share: the repository
// its probes work on and the workspace probes the loopback control plane
// hands out.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "fakes/workflow_api.h"

namespace bench {

inline bool runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  base::ProcessOptions p;
  p.argv = argv;
  if (!env.empty()) p.env = env;
  auto r = base::runProcess(base::Context::background(), p);
  return r && r->success();
}

// A repository at dir/src/app with one commit, fingerprinted fp-1; its head,
// or "" when Git failed.
inline std::string makeRepository(const std::string& dir) {
  const std::string repo = dir + "/src/app";
  std::filesystem::create_directories(repo);
  std::ofstream(repo + "/a.txt") << "one\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q", "-b", "main"},
        {"config", "talvendo.repositoryFingerprint", "fp-1"},
        {"add", "-A"},
        {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m", "one"}}) {
    std::vector<std::string> git{"git", "-C", repo};
    git.insert(git.end(), args.begin(), args.end());
    if (!runCommand(git)) return "";
  }
  base::ProcessOptions head;
  head.argv = {"git", "-C", repo, "rev-parse", "HEAD"};
  auto r = base::runProcess(base::Context::background(), head);
  if (!r || !r->success()) return "";
  std::string oid = r->stdoutData;
  while (!oid.empty() && oid.back() == '\n') oid.pop_back();
  return oid;
}

// The workspace probe of execution "execution-<id>" (its own lease, work and
// branch) on repo-1, bound to the worktree the runner named.
inline fakes::Json probeAssignment(const std::string& id, const std::string& worktreeUUID, const std::string& baseOID) {
  return {{"protocol_version", "v2"},
          {"runtime_profile", "workspace-probe-v1"},
          {"organization_uuid", "org-1"},
          {"runner_group_uuid", "group-1"},
          {"runner_instance_uuid", "instance-1"},
          {"runner_execution_uuid", "execution-" + id},
          {"workspace_lease_uuid", "lease-" + id},
          {"actor_uuid", "actor-1"},
          {"agent_session_uuid", "session-1"},
          {"ticket_uuid", "ticket-1"},
          {"ticket_git_work_uuid", "work-" + id},
          {"repository_uuid", "repo-1"},
          {"worktree_uuid", worktreeUUID},
          {"branch_ref", "refs/heads/feature/" + id},
          {"target_ref", "refs/heads/main"},
          {"base_oid", baseOID},
          {"timings", {{"heartbeat_interval_seconds", 30}, {"lease_timeout_seconds", 90}}}};
}

}  // namespace bench
