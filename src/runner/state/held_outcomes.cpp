// Outcomes held past the process: a serve that stops while its store
// refuses an outcome keeps it in a file beside the database, so the next
// start stores it rather than running the execution again.
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "runner/state/connection.h"
#include "runner/state/store.h"

namespace runner::state {
namespace {

// A serve holds a handful at most; anything larger is not one of ours.
constexpr size_t kMaxHeldOutcomesBytes = 16 << 20;

std::string heldOutcomesPath(const Store::State& state) { return state.file + ".held-outcomes"; }

// The file's form: {"outcomes": [...]}.
struct KeptOutcomes {
  std::vector<HeldOutcome> outcomes;
  static constexpr auto kFields = std::make_tuple(base::json::field("outcomes", &KeptOutcomes::outcomes));
};

}  // namespace

base::Result<> Store::keepHeldOutcomes(const std::vector<HeldOutcome>& outcomes) const {
  return base::wrap("keep held outcomes", [&]() -> base::Result<> {
    const std::string path = heldOutcomesPath(*state_);
    if (outcomes.empty()) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::pathError("remove", path, errno));
      return {};
    }
    KeptOutcomes kept{outcomes};
    for (auto& outcome : kept.outcomes) outcome.Completion.control_token.clear();
    const std::string json = TRY(base::json::encode(kept));
    return base::atomicPrivateWrite(path, json);
  });
}

base::Result<std::vector<HeldOutcome>> Store::keptHeldOutcomes() const {
  return base::wrap("read held outcomes", [&]() -> base::Result<std::vector<HeldOutcome>> {
    const std::string path = heldOutcomesPath(*state_);
    if (!base::fileExists(path)) return std::vector<HeldOutcome>();
    const std::string json = TRY(base::readFileBounded(path, kMaxHeldOutcomesBytes));
    return TRY(base::json::decodeStrict<KeptOutcomes>(json)).outcomes;
  });
}

}  // namespace runner::state
