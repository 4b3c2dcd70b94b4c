// The developer commands' way of calling the platform: each operation is one
// named remote workflow run to a terminal state on the workflow API, under
// the organisation of the caller's API token. The ticket commands use run;
// the ticket-work and workflow-definition services build on runTerminal.
// A Service lives for one command and is used from one thread: the
// organisation cache is not guarded.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "ticket/generic_value.h"
#include "workflowapi/client.h"

namespace ticket {

// The limit of one workflow run unless a caller picks another.
inline constexpr std::chrono::seconds kRunTimeout{120};

inline constexpr std::string_view kMissingOrganization = "whoami returned no organization_uuid";

class Service {
 public:
  // Reads the API token once (its error as is) and builds the client for the
  // configured workflow API.
  [[nodiscard]] static base::Result<Service> NewService(const config::Config& cfg,
                                                        std::string_view missingOrganization = kMissingOrganization);
  explicit Service(workflowapi::Client client, std::string_view missingOrganization = kMissingOrganization);

  // The token's organisation, asked once per service. Errors: "whoami: <cause>",
  // the missing-organisation text (nothing cached).
  [[nodiscard]] base::Result<std::string> org(const base::Context& ctx);

  // Runs type with initialData (organization_uuid added when the key is
  // absent) under kRunTimeout and returns the terminal state's data: none
  // when it had none (or null), an empty map for {}. Errors: those of org
  // and of the workflow client as they are, and "<type> failed: <state
  // data>" for a terminal failure.
  [[nodiscard]] base::Result<std::optional<Object>> run(const base::Context& ctx, const std::string& type, Object initialData,
                                         const std::string& triggeredBy);

  // One run to a terminal state, not judged; the client's error as is, the
  // deadline error after timeout.
  [[nodiscard]] base::Result<workflowapi::WorkflowState> runTerminal(const base::Context& ctx, const std::string& type,
                                                                     Object initialData, const std::string& triggeredBy,
                                                                     workflowapi::Duration timeout) const;

 private:
  workflowapi::Client client_;
  std::string missingOrganization_;
  std::string orgUUID_;
};

// "<type> failed: <state data in plain form>".
base::Error failedWorkflow(const std::string& type, const Object& stateData);

// Whether the terminal state is a failure: a state_name or terminal_status
// of exactly "failed". A cancelled state, another case, or state data that
// names an error type is no failure here (the control plane adapter judges
// its own runs more broadly).
bool terminalFailure(const workflowapi::WorkflowState& state);

}  // namespace ticket
