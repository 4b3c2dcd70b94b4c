// One control-plane operation as a row of a table: the workflow it runs, the
// check its input must pass before anything is sent, the check its answer
// must pass after, and the codes either failure is reported under.
// WorkflowControlPlane::run executes a row; adapter.cpp and workers.cpp hold
// the rows.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/result.h"

namespace runner::controlplane {

enum class Decoding { Lenient, Strict };

// A diagnostic code and the summary reported under it.
struct CodedFailure {
  std::string_view code;
  std::string_view summary;
};

// What an answer check found against the contract: the summary (the row's
// own when empty) and the validator's error when one refused.
struct Mismatch {
  std::string_view summary;
  std::optional<base::Error> cause;
};
// No value: the answer keeps the contract.
using Finding = std::optional<Mismatch>;

// A validator's verdict as a finding: its error is the cause under the row's
// summary.
[[nodiscard]] Finding refusedBy(base::Result<> valid);

// Answer void: the operation has no output record and its answer is not
// decoded. Given: what the caller holds besides the input (a frozen
// artifact), handed to both checks.
template <class In, class Answer = void, class... Given>
struct Operation {
  using AnswerRecord = std::conditional_t<std::is_void_v<Answer>, std::monostate, Answer>;

  std::string_view workflow;
  // Null: nothing to check. A failure is returned as it is, or under
  // `invalid` when that names a code.
  base::Result<> (*checkInput)(const In&, const Given&...) = nullptr;
  CodedFailure invalid{};
  // Null: nothing to check. A finding is returned under `mismatch`.
  Finding (*checkAnswer)(const AnswerRecord&, const In&, const Given&...) = nullptr;
  CodedFailure mismatch{};
  Decoding decoding = Decoding::Lenient;
};

// The input's own Validate(), as a row's checkInput.
template <class In, class... Given>
base::Result<> validateInput(const In& input, const Given&...) {
  return input.Validate();
}

}  // namespace runner::controlplane
