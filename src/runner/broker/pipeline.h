// The helpers the assignment pipeline's steps share: the rank of a stored
// phase and the ancestry answer of a Git observation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "runner/state/store.h"
#include "runnerprotocol/runtime_profiles.h"

namespace runner::broker {

using runnerprotocol::kSoftwareDevelopmentProfile;
inline constexpr std::string_view kStepBudgetExhausted = "step_budget_exhausted";
inline constexpr std::string_view kStepBudgetExhaustedSummary =
    "the coding session used its whole step budget and left uncommitted changes; the ticket is too large for one "
    "session and must be rescoped or split before another coding attempt";

// 1 to 5 for "claimed" to "verifying"; 0 for a terminal or unknown phase,
// which the pipeline treats as "claimed".
int phaseRank(std::string_view phase);

// Whether baseOID is an ancestor of headOID in the worktree; nullopt when
// either is blank or Git fails.
std::optional<bool> headContainsBase(const base::Context& ctx, const std::string& worktreePath,
                                     const std::string& baseOID, const std::string& headOID);

// The acquired repository's own answer when it is about this head (letter
// case ignored), else headContainsBase.
std::optional<bool> observationHeadContainsBase(const base::Context& ctx, const std::string& worktreePath,
                                                const std::string& baseOID, const std::string& headOID,
                                                const state::Repository& repository);

// "completed", "failed", "blocked" or "abandoned".
bool isTerminalPhase(std::string_view phase);

}  // namespace runner::broker
