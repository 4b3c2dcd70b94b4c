// The fields added to the context of every shipped record and metric: one
// correlation record and one map of static fields for the whole process.
// With several assignments at once, the latest SetCorrelation wins and any
// ClearCorrelation clears it for all.
#pragma once

#include <string>

#include "solvy/records.h"

namespace solvy {

// Each field goes into the context under its snake_case key
// (RunnerExecutionUUID as runner_execution_uuid, ...); empty ones are left out.
struct Correlation {
  std::string RunnerExecutionUUID;
  std::string WorkspaceLeaseUUID;
  std::string AgentSessionUUID;
  std::string TicketGitWorkUUID;
  std::string TicketUUID;
  std::string RepositoryUUID;
  std::string RunnerInstanceUUID;
  std::string RunnerGroupUUID;
  std::string OrganizationUUID;
  std::string WorktreeUUID;
  std::string ExecutorKey;
  std::string Phase;
};

// All four are safe from any thread; the setters replace the whole record or
// map with a copy.
void SetCorrelation(const Correlation& correlation);
void ClearCorrelation();
void SetStatic(const Fields& fields);

// A fresh map of every static field, then every non-empty correlation field
// (a correlation field replaces a static one of the same key).
Fields Context();

}  // namespace solvy
