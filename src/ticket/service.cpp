/*
 * Runs a named remote workflow for the token's organisation and turns its end state into data or
 * an error. The run method takes the organisation from org, adds it to the input, hands over to
 * runTerminal, and then judges the state with terminalFailure. Callers that use runTerminal
 * directly skip both the organisation and the judgement. The only state that changes between calls
 * is the cached organisation.
 */
#include "ticket/service.h"

#include "auth/token_source.h"
#include "base/format.h"

namespace ticket {

base::Result<Service> Service::NewService(const config::Config& cfg, std::string_view missingOrganization) {
  const std::string token = TRY(auth::GetAPIToken(&cfg));
  return Service(workflowapi::Client::NewClient(cfg.WorkflowAPIURL(), token), missingOrganization);
}

Service::Service(workflowapi::Client client, std::string_view missingOrganization)
    : client_(std::move(client)), missingOrganization_(missingOrganization) {}

base::Result<std::string> Service::org(const base::Context& ctx) {
  if (!orgUUID_.empty()) return orgUUID_;
  auto who = client_.Whoami(ctx);
  if (!who) return base::fail(base::errorf("whoami: %w", who.error()));
  // Returns before the cache is written, so the next call asks again instead of reusing an empty
  // answer.
  if (who->OrganizationUUID.empty()) return base::fail(base::Error(missingOrganization_));
  orgUUID_ = who->OrganizationUUID;
  return orgUUID_;
}

base::Result<std::optional<Object>> Service::run(const base::Context& ctx, const std::string& type, Object initialData,
                                  const std::string& triggeredBy) {
  // Resolved even when initialData already names an organisation, so a failing lookup ends the run
  // before any workflow starts.
  const std::string organization = TRY(org(ctx));
  // try_emplace leaves an existing organization_uuid as the caller set it.
  initialData.try_emplace("organization_uuid", organization);
  auto state = TRY(runTerminal(ctx, type, std::move(initialData), triggeredBy, kRunTimeout));
  if (terminalFailure(state)) return base::fail(failedWorkflow(type, state.data()));
  // Moves the optional itself, which keeps absent data distinct from an empty map; the failure
  // path above formats data() instead.
  return std::move(state.state_data);
}

base::Result<workflowapi::WorkflowState> Service::runTerminal(const base::Context& ctx, const std::string& type,
                                                              Object initialData, const std::string& triggeredBy,
                                                              workflowapi::Duration timeout) const {
  workflowapi::StartWorkflowRequest request{
      .workflow_type = type, .initial_data = std::move(initialData), .triggered_by = triggeredBy};
  return client_.RunWorkflow(ctx, std::move(request), {.Timeout = timeout});
}

base::Error failedWorkflow(const std::string& type, const Object& stateData) {
  return base::errorf("%s failed: %s", type, plainText(stateData));
}

bool terminalFailure(const workflowapi::WorkflowState& state) {
  return state.state_name == "failed" || state.terminal_status == "failed";
}

}  // namespace ticket
