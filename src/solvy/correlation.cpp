/*
 * Holds one correlation record and one map of static fields for the process behind a reader-writer
 * lock. The setters replace their part under the exclusive lock, and Context merges both under the
 * shared one, so concurrent readers do not block each other and none sees a half-replaced record.
 */
#include "solvy/correlation.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace solvy {
namespace {

struct Process {
  std::shared_mutex mu;
  Correlation correlation;
  Fields statics;
};

Process& process() {
  // Never destroyed: records may be shipped while the process exits.
  static Process* p = new Process;
  return *p;
}

// The context keys in the order they are applied.
constexpr std::pair<std::string_view, std::string Correlation::*> kKeys[] = {
    {"runner_execution_uuid", &Correlation::RunnerExecutionUUID},
    {"workspace_lease_uuid", &Correlation::WorkspaceLeaseUUID},
    {"agent_session_uuid", &Correlation::AgentSessionUUID},
    {"ticket_git_work_uuid", &Correlation::TicketGitWorkUUID},
    {"ticket_uuid", &Correlation::TicketUUID},
    {"repository_uuid", &Correlation::RepositoryUUID},
    {"runner_instance_uuid", &Correlation::RunnerInstanceUUID},
    {"runner_group_uuid", &Correlation::RunnerGroupUUID},
    {"organization_uuid", &Correlation::OrganizationUUID},
    {"worktree_uuid", &Correlation::WorktreeUUID},
    {"executor_key", &Correlation::ExecutorKey},
    {"phase", &Correlation::Phase},
};

}  // namespace

void SetCorrelation(const Correlation& correlation) {
  Process& p = process();
  std::unique_lock lock(p.mu);
  // Nothing is merged with the earlier record: a field left empty in the new one drops out of the
  // context.
  p.correlation = correlation;
}

void ClearCorrelation() {
  Process& p = process();
  std::unique_lock lock(p.mu);
  p.correlation = Correlation{};
}

void SetStatic(const Fields& fields) {
  Process& p = process();
  std::unique_lock lock(p.mu);
  p.statics = fields;
}

Fields Context() {
  Process& p = process();
  std::shared_lock lock(p.mu);
  Fields out = p.statics;
  for (const auto& [key, member] : kKeys) {
    const std::string& value = p.correlation.*member;
    // The static fields are already in the map, so assignment lets correlation win: with a static
    // phase "a", Phase "b" gives "b", while an empty Phase leaves "a".
    if (!value.empty()) out.insert_or_assign(std::string(key), value);
  }
  return out;
}

}  // namespace solvy
