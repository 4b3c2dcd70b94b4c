/*
 * Reduces the runtime child's output to a capped copy, the last accepted stop reason and a verdict
 * on the probe line. Both classes take the stream in chunks cut at any point: LimitedBuffer only
 * counts bytes, while RuntimeSignalScanner joins pieces into lines and passes each finished one to
 * parseRuntimeSignal. The scanner guards its state with a mutex; the buffer has none, so its
 * callers must not write concurrently. validateRuntimeProbe keeps no state and judges the whole
 * text at once, so it needs the complete output.
 */
#include "runner/runtime/output.h"

#include <algorithm>
#include <tuple>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "runner/diagnostics.h"

namespace runner::runtime {
namespace {

constexpr std::string_view kSignalKey = "talvendo_runtime_signal";

struct ProbeCorrelations {
  std::string organization_uuid;
  std::string runner_group_uuid;
  std::string runner_instance_uuid;
  std::string runner_execution_uuid;
  std::string workspace_lease_uuid;
  std::string actor_uuid;
  std::string session_uuid;
  std::string ticket_uuid;
  std::string ticket_git_work_uuid;
  std::string repository_uuid;
  std::string worktree_uuid;

  static constexpr std::string_view kName = "runtimeProbeCorrelations";
  static constexpr auto kFields = std::make_tuple(
      base::json::field("organization_uuid", &ProbeCorrelations::organization_uuid),
      base::json::field("runner_group_uuid", &ProbeCorrelations::runner_group_uuid),
      base::json::field("runner_instance_uuid", &ProbeCorrelations::runner_instance_uuid),
      base::json::field("runner_execution_uuid", &ProbeCorrelations::runner_execution_uuid),
      base::json::field("workspace_lease_uuid", &ProbeCorrelations::workspace_lease_uuid),
      base::json::field("actor_uuid", &ProbeCorrelations::actor_uuid),
      base::json::field("session_uuid", &ProbeCorrelations::session_uuid),
      base::json::field("ticket_uuid", &ProbeCorrelations::ticket_uuid),
      base::json::field("ticket_git_work_uuid", &ProbeCorrelations::ticket_git_work_uuid),
      base::json::field("repository_uuid", &ProbeCorrelations::repository_uuid),
      base::json::field("worktree_uuid", &ProbeCorrelations::worktree_uuid));

  // Equality of the envelope and the assignment rests on this list, so a member added to the
  // struct but not here would go unchecked. The tuple holds references and must not outlive the
  // object.
  auto tied() const {
    return std::tie(organization_uuid, runner_group_uuid, runner_instance_uuid, runner_execution_uuid,
                    workspace_lease_uuid, actor_uuid, session_uuid, ticket_uuid, ticket_git_work_uuid, repository_uuid,
                    worktree_uuid);
  }
};

struct ProbeEnvelope {
  std::string protocol_version;
  std::string runtime_profile;
  std::string status;
  // Starts false, so a value the decoder leaves untouched fails the match.
  bool cwd_verified = false;
  ProbeCorrelations correlations;

  static constexpr std::string_view kName = "runtimeProbeEnvelope";
  static constexpr auto kFields = std::make_tuple(base::json::field("protocol_version", &ProbeEnvelope::protocol_version),
                                                  base::json::field("runtime_profile", &ProbeEnvelope::runtime_profile),
                                                  base::json::field("status", &ProbeEnvelope::status),
                                                  base::json::field("cwd_verified", &ProbeEnvelope::cwd_verified),
                                                  base::json::field("correlations", &ProbeEnvelope::correlations));
};

// Initialization is by position and every member is a string, so two swapped entries would still
// compile. The order must follow the struct; agent_session_uuid fills session_uuid.
ProbeCorrelations expectedCorrelations(const runnerprotocol::Assignment& a) {
  return {a.organization_uuid,  a.runner_group_uuid, a.runner_instance_uuid, a.runner_execution_uuid,
          a.workspace_lease_uuid, a.actor_uuid,      a.agent_session_uuid,   a.ticket_uuid,
          a.ticket_git_work_uuid, a.repository_uuid, a.worktree_uuid};
}

}  // namespace

void LimitedBuffer::write(std::string_view chunk) {
  // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes held,
  // room is 2: a chunk of 5 adds 2 bytes and sets truncated_.
  const size_t room = limit_ - std::min(limit_, bytes_.size());
  bytes_.append(chunk.substr(0, std::min(room, chunk.size())));
  // A chunk that fits exactly does not count as truncation.
  if (room < chunk.size()) truncated_ = true;
}

void RuntimeSignalScanner::write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  while (!chunk.empty()) {
    const size_t newline = chunk.find('\n');
    // With no newline, find gives npos, the largest size_t, so min takes the whole chunk.
    const std::string_view part = chunk.substr(0, std::min(newline, chunk.size()));
    if (!overflow_) {
      // The newline is not counted: a line of exactly 4096 bytes is kept, while 4000 held plus 97
      // more drops it. overflow_ then stays set until the newline, so the tail of a long line is
      // not parsed as a line of its own.
      if (line_.size() + part.size() > kMaxSignalLineBytes) {
        overflow_ = true;
        line_.clear();
      } else {
        line_.append(part);
      }
    }
    // The unfinished piece waits in line_ for the next write.
    if (newline == std::string_view::npos) break;
    finishLine();
    chunk.remove_prefix(newline + 1);
  }
}

// The caller must hold mu_, which is not recursive. A line without an accepted reason leaves the
// earlier one in place.
void RuntimeSignalScanner::finishLine() {
  if (!overflow_) {
    if (std::string reason = parseRuntimeSignal(line_); !reason.empty()) reason_ = std::move(reason);
  }
  line_.clear();
  overflow_ = false;
}

std::string RuntimeSignalScanner::stopReason() {
  std::lock_guard lock(mu_);
  // Call this after the last write: in mid-line it would parse the first half alone. A repeated
  // call finds line_ empty and returns the same reason.
  if (!line_.empty()) finishLine();
  return reason_;
}

std::string parseRuntimeSignal(std::string_view line) {
  line = base::trimSpace(line);
  // A cheap text test that spares ordinary output the JSON parse; the parsed object is still
  // checked, as the key may occur only inside a value.
  if (!line.starts_with('{') || line.find(kSignalKey) == std::string_view::npos) return "";
  auto value = base::json::parse(line);
  if (!value || !value->is_object()) return "";
  const auto it = value->find(kSignalKey);
  if (it == value->end() || !it->is_string()) return "";
  const auto reason = it->get<std::string>();
  return reason == kStepBudgetExhausted ? reason : "";
}

base::Result<> validateRuntimeProbe(std::string_view stdoutBytes, const runnerprotocol::Assignment& assignment) {
  const std::string_view line = base::trimSpace(stdoutBytes);
  // The search runs on the trimmed text, so only a newline left inside it means more than one
  // line.
  if (line.empty() || line.find('\n') != std::string_view::npos) {
    return base::fail(newDiagnostic("runtime_result_invalid", "agent runtime must return exactly one JSON line"));
  }
  auto envelope = base::json::decodeLenient<ProbeEnvelope>(line);
  if (!envelope) {
    return base::fail(newDiagnostic("runtime_result_invalid", "agent runtime result is not valid JSON", envelope.error()));
  }
  // The temporary from expectedCorrelations lives until the end of this full expression, which
  // keeps the references in its tuple valid during the comparison.
  const bool matches = envelope->protocol_version == "v2" && envelope->runtime_profile == assignment.runtime_profile &&
                       envelope->status == "completed" && envelope->cwd_verified &&
                       envelope->correlations.tied() == expectedCorrelations(assignment).tied();
  if (!matches) {
    return base::fail(
        newDiagnostic("runtime_result_mismatch", "agent runtime result does not match the owned assignment"));
  }
  return {};
}

}  // namespace runner::runtime
