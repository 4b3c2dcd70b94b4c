/*
 * Builds the input of each composition workflow, runs it through the ticket service and decodes
 * the end state into a typed result. The public operations share one path: organisation first,
 * then the input object, then the run template, which separates failures from results. Promote is
 * the one operation with two runs, since it must look up a composition's uuid before it can
 * activate it.
 */
#include "vw/service.h"

#include <algorithm>

#include "base/format.h"

namespace vw {
namespace {

using base::json::Value;

// The map is first wrapped as one JSON value, because the record decoder works on a value.
template <class T>
base::Result<T> decodeInto(const Object& stateData) {
  return base::json::fromValue<T>(base::json::toValue(stateData), base::json::Strictness::Lenient);
}

// An array of name and definition pairs keeps the caller's order and any repeated name, which an
// object keyed by name would lose.
Value definitionList(const std::vector<DefinitionEntry>& definitions) {
  Value list = Value::array();
  for (const auto& entry : definitions) {
    Value item = Value::object();
    item["name"] = entry.Name;
    item["definition"] = base::json::toValue(entry.Definition);
    list.push_back(std::move(item));
  }
  return list;
}

// Splits the manifest in two: paths, versions and names go under "manifest", while the repository
// fields become top-level keys. The organisation is left for the caller to add.
Object importData(const Manifest& manifest, bool activate) {
  Value body = Value::object();
  body["definitions_path"] = manifest.DefsPath();
  body["active"] = base::json::toValue(manifest.active);
  // An empty list is left out, whereas "active" above is set on every import.
  if (!manifest.definitions.empty()) body["definitions"] = base::json::toValue(manifest.definitions);
  Object data{{"manifest", std::move(body)}, {"activate", activate}};
  const RepoRef& repo = manifest.repo;
  for (const auto& [key, value] : {std::pair{"github_repository_uuid", &repo.github_repository_uuid},
                                   std::pair{"github_connection_uuid", &repo.github_connection_uuid},
                                   std::pair{"repository", &repo.repository}, std::pair{"ref", &repo.ref}}) {
    // Blank repository fields are omitted, so a manifest with only repository and ref sends just
    // those two keys.
    if (!value->empty()) data[key] = *value;
  }
  return data;
}

}  // namespace

// With failure_reason null and error "bad", the text ends in "failed: bad". Only null or absent
// values are passed over; an empty string or list still counts as the reason.
base::Error failureError(const std::string& type, const Object& stateData) {
  for (const char* key : {"failure_reason", "error", "validation_errors"}) {
    const Value& v = ticket::member(stateData, key);
    if (!v.is_null()) return base::errorf("%s failed: %s", type, ticket::plainText(v));
  }
  return base::errorf("%s failed", type);
}

base::Result<Service> Service::NewService(const config::Config& cfg) {
  // Inside this class the unqualified constant is vw's own text, which replaces the ticket
  // service's default.
  return Service(TRY(ticket::Service::NewService(cfg, kMissingOrganization)));
}

// Unlike ticket::Service::run, this adds no organisation, so each caller must put
// organization_uuid into initialData. The failure check comes before decoding, so a failed
// workflow reports its reason instead of a decoding error.
template <class T>
base::Result<T> Service::run(const base::Context& ctx, const std::string& type, Object initialData,
                             workflowapi::Duration timeout) {
  auto state = TRY(remote_.runTerminal(ctx, type, std::move(initialData), std::string(kTriggeredBy), timeout));
  if (ticket::terminalFailure(state)) return base::fail(failureError(type, state.data()));
  return decodeInto<T>(state.data());
}

base::Result<ValidateResult> Service::Validate(const base::Context& ctx, const Object& definition, bool includeDryRun) {
  const std::string org = TRY(remote_.org(ctx));
  return run<ValidateResult>(
      ctx, "composition.validate",
      {{"organization_uuid", org}, {"definition", base::json::toValue(definition)}, {"include_dry_run", includeDryRun}},
      ticket::kRunTimeout);
}

base::Result<PlanResult> Service::Plan(const base::Context& ctx, const std::vector<DefinitionEntry>& definitions,
                                       const std::map<std::string, std::string>& active) {
  const std::string org = TRY(remote_.org(ctx));
  Object data{{"organization_uuid", org}, {"definitions", definitionList(definitions)}};
  // No active versions means no "active" key at all, rather than an empty object.
  if (!active.empty()) data["active"] = base::json::toValue(active);
  return run<PlanResult>(ctx, "composition.plan", std::move(data), ticket::kRunTimeout);
}

base::Result<ImportResult> Service::Import(const base::Context& ctx, const Manifest& manifest, bool activate) {
  const std::string org = TRY(remote_.org(ctx));
  Object data = importData(manifest, activate);
  data["organization_uuid"] = org;
  // An import gets 900 seconds, where the other operations use the 120 of kRunTimeout.
  return run<ImportResult>(ctx, "composition.import", std::move(data), kImportTimeout);
}

base::Result<ActivateResult> Service::Promote(const base::Context& ctx, const std::string& name, int64_t version) {
  const std::string org = TRY(remote_.org(ctx));
  auto list = TRY(run<CompositionList>(ctx, "data.composition.list", {{"organization_uuid", org}, {"name", name}},
                                       ticket::kRunTimeout));
  auto& all = list.compositions;
  // Checked before front() below, which is undefined on an empty vector.
  if (all.empty()) return base::fail(base::errorf("no composition named %q for this organization", name));
  // Highest version first: versions 1, 3, 2 become 3, 2, 1 and the front is 3. Being stable, the
  // sort keeps entries of equal version in the order received. It must finish before chosen is
  // set, because chosen points into this vector.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.version > b.version; });
  const Composition* chosen = &all.front();
  // Zero and negative versions keep the front entry; a positive one must match exactly, with no
  // fallback to a nearby version.
  if (version > 0) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.version == version; });
    if (it == all.end() || it->composition_uuid.empty()) {
      return base::fail(base::errorf("composition %q has no version %d", name, version));
    }
    chosen = &*it;
  }
  return run<ActivateResult>(ctx, "composition.activate",
                             {{"organization_uuid", org}, {"composition_uuid", chosen->composition_uuid}},
                             ticket::kRunTimeout);
}

}  // namespace vw
