// What the launcher reads of the agent runtime's output: a bounded copy of
// each stream, the stop-signal lines on standard output, and the one JSON
// line a workspace probe prints.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runnerprotocol/assignment.h"

namespace runner::runtime {

inline constexpr size_t kRuntimeOutputLimit = 65536;
inline constexpr size_t kMaxSignalLineBytes = 4096;
inline constexpr std::string_view kStepBudgetExhausted = "step_budget_exhausted";

// Keeps the first limit bytes written and notes that more came.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t limit = kRuntimeOutputLimit) : limit_(limit) {}
  void write(std::string_view chunk);
  const std::string& bytes() const { return bytes_; }
  bool truncated() const { return truncated_; }

 private:
  size_t limit_;
  std::string bytes_;
  bool truncated_ = false;
};

// Watches standard output for stop-signal lines: a JSON object whose
// "talvendo_runtime_signal" is an accepted reason. The last accepted line
// wins; a line over 4096 bytes is ignored whole. Safe from any thread.
class RuntimeSignalScanner {
 public:
  void write(std::string_view chunk);
  // Counts an unterminated last line, then returns the reason ("" if none).
  std::string stopReason();

 private:
  void finishLine();

  std::mutex mu_;
  std::string line_;
  bool overflow_ = false;
  std::string reason_;
};

// The accepted stop reason a line announces, or "".
std::string parseRuntimeSignal(std::string_view line);

// Checks the probe's one JSON line against the assignment. Coded errors:
//   runtime_result_invalid  "agent runtime must return exactly one JSON
//     line", "agent runtime result is not valid JSON" (the decoding error)
//   runtime_result_mismatch  "agent runtime result does not match the
//     owned assignment"
[[nodiscard]] base::Result<> validateRuntimeProbe(std::string_view stdoutBytes,
                                                  const runnerprotocol::Assignment& assignment);

}  // namespace runner::runtime
