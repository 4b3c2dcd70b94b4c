// The runner's coded error: a stable snake_case code, a redacted one-line
// summary and the cause. Code and summary leave the runner (reports, the
// state database); DiagnosticDetail, longer and with only its credentials
// hidden, goes to the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runnerprotocol/redaction.h"

namespace runner {

// The payload that marks a coded error in a chain.
struct DiagnosticError {
  std::string Code;
  std::string Summary;
};

inline constexpr size_t kMaxSummaryBytes = runnerprotocol::kMaxRedactedBytes;
inline constexpr size_t kMaxDetailBytes = 8192;

// A coded error whose text is "<code>: <summary>", with summary as given
// (producers pass it through RedactDiagnostic; newDiagnostic does that).
base::Error diagnosticError(std::string code, std::string summary, std::optional<base::Error> cause = std::nullopt);

// diagnosticError(code, RedactDiagnostic(summary), cause).
base::Error newDiagnostic(std::string_view code, std::string_view summary,
                          std::optional<base::Error> cause = std::nullopt);

// The first coded error of err's chain, or nullptr.
const DiagnosticError* firstDiagnostic(const base::Error& err);

// The first coded error's code when non-empty, else "runner_error".
std::string diagnosticCode(const base::Error& err);

// RedactDiagnostic of the first coded error's summary; "runner operation
// failed" when the chain holds none.
std::string FailureSummary(const base::Error& err);

// Shared with the local tools, which redact command output with it.
using runnerprotocol::RedactDiagnostic;

// The error's text (trimmed; "<empty>" when blank) and ": " and its innermost
// non-empty cause unless the text already holds it; at most 8192 bytes, a
// longer text keeping its head and tail around " ...(truncated) ". For the
// log: URLs and paths stay, credentials are hidden before the cut
// (runnerprotocol::outsideText with Sink::Log), so that no cut leaves a
// piece of one that nothing later recognises.
std::string DiagnosticDetail(const std::optional<base::Error>& err);

// The detail as DiagnosticDetail composes it, redacted with its URLs and
// paths (Sink::Outside) and then bounded the same way: what is stored (an
// outbox row's last error).
std::string RedactedDiagnosticDetail(const std::optional<base::Error>& err);

// The trimmed text of the deepest error of the chain with a non-empty text;
// "<empty>" when none; masked and bounded like DiagnosticDetail.
std::string loggableDiagnosticCause(const std::optional<base::Error>& err);

}  // namespace runner
