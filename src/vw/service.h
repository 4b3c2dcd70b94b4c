// Workflow definitions on the platform: validate, plan, import and promote
// run remote composition workflows; all checking, storage and permissions
// are the platform's. Results are the terminal state data decoded leniently
// into the records below; a value of the wrong JSON type fails the decoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/json_record.h"
#include "base/result.h"
#include "config/config.h"
#include "ticket/service.h"
#include "vw/manifest.h"

namespace vw {

inline constexpr std::string_view kTriggeredBy = "sabrel";
inline constexpr std::string_view kMissingOrganization = "whoami returned no organization_uuid (is the token valid?)";
inline constexpr std::chrono::seconds kImportTimeout{900};

struct ValidateResult {
  bool passed = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<Object> repairs;  // step_name, param, candidates are read
  Object dry_run;

  static constexpr std::string_view kName = "ValidateResult";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("passed", &ValidateResult::passed), base::json::field("errors", &ValidateResult::errors),
      base::json::field("warnings", &ValidateResult::warnings), base::json::field("repairs", &ValidateResult::repairs),
      base::json::field("dry_run", &ValidateResult::dry_run, base::json::OmitEmpty));
};

struct PlanEntry {
  std::string name;
  std::string action;
  std::optional<int64_t> current_version;
  std::string current_status;
  std::optional<int64_t> next_version;
  bool validation_passed = false;
  std::vector<std::string> errors;

  static constexpr std::string_view kName = "PlanEntry";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("name", &PlanEntry::name), base::json::field("action", &PlanEntry::action),
                      base::json::field("current_version", &PlanEntry::current_version),
                      base::json::field("current_status", &PlanEntry::current_status),
                      base::json::field("next_version", &PlanEntry::next_version),
                      base::json::field("validation_passed", &PlanEntry::validation_passed),
                      base::json::field("errors", &PlanEntry::errors));
};

struct PlanResult {
  std::vector<PlanEntry> plan;
  std::map<std::string, int64_t> summary;  // create, update, promote, no_op, error

  static constexpr std::string_view kName = "PlanResult";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("plan", &PlanResult::plan), base::json::field("summary", &PlanResult::summary));
};

struct ImportResult {
  std::vector<Object> imported;  // name, version, status are read
  std::vector<std::string> activated;
  Object repo;     // owner, name, ref are read
  Object summary;  // imported is read

  static constexpr std::string_view kName = "ImportResult";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("imported", &ImportResult::imported), base::json::field("activated", &ImportResult::activated),
      base::json::field("repo", &ImportResult::repo), base::json::field("summary", &ImportResult::summary));
};

struct ActivateResult {
  std::string composition_uuid;
  std::string workflow_type;
  std::string status;
  bool validation_passed = false;
  std::vector<std::string> validation_errors;

  static constexpr std::string_view kName = "ActivateResult";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("composition_uuid", &ActivateResult::composition_uuid),
                      base::json::field("workflow_type", &ActivateResult::workflow_type),
                      base::json::field("status", &ActivateResult::status),
                      base::json::field("validation_passed", &ActivateResult::validation_passed),
                      base::json::field("validation_errors", &ActivateResult::validation_errors));
};

struct Composition {
  std::string composition_uuid;
  int64_t version = 0;
  std::string status;

  static constexpr std::string_view kName = "Composition";
  static constexpr auto kFields = std::make_tuple(base::json::field("composition_uuid", &Composition::composition_uuid),
                                                  base::json::field("version", &Composition::version),
                                                  base::json::field("status", &Composition::status));
};

struct CompositionList {
  std::vector<Composition> compositions;

  static constexpr std::string_view kName = "CompositionList";
  static constexpr auto kFields = std::make_tuple(base::json::field("compositions", &CompositionList::compositions));
};

class Service {
 public:
  // The token read once (its error as is), the configured workflow API.
  [[nodiscard]] static base::Result<Service> NewService(const config::Config& cfg);
  explicit Service(ticket::Service remote) : remote_(std::move(remote)) {}

  // Every operation resolves the organisation first. Errors: the
  // organisation's, the workflow client's as is, failureError for a failed
  // workflow, the decoding error of the result.
  [[nodiscard]] base::Result<ValidateResult> Validate(const base::Context& ctx, const Object& definition,
                                                      bool includeDryRun);
  [[nodiscard]] base::Result<PlanResult> Plan(const base::Context& ctx, const std::vector<DefinitionEntry>& definitions,
                                              const std::map<std::string, std::string>& active);
  [[nodiscard]] base::Result<ImportResult> Import(const base::Context& ctx, const Manifest& manifest, bool activate);
  // The highest version for version <= 0, else exactly that version. Errors
  // also "no composition named <q> for this organization", "composition <q>
  // has no version <n>".
  [[nodiscard]] base::Result<ActivateResult> Promote(const base::Context& ctx, const std::string& name,
                                                     int64_t version);

 private:
  template <class T>
  [[nodiscard]] base::Result<T> run(const base::Context& ctx, const std::string& type, Object initialData,
                                    workflowapi::Duration timeout);

  ticket::Service remote_;
};

// "<type> failed: <value>" with the first non-null of failure_reason, error
// and validation_errors in the state data, else "<type> failed".
base::Error failureError(const std::string& type, const Object& stateData);

}  // namespace vw
