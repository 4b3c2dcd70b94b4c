/*
 * Builds the runner's coded errors and turns error chains into text for reports and logs. A code
 * and summary travel as a payload inside the error, and readers search the chain for the first
 * one. The detail functions ignore the payload: they compose text from the chain, then hide and
 * cut it in boundDetail, with the sink deciding how much is hidden.
 */
#include "runner/diagnostics.h"

#include "base/strings.h"
#include "runnerprotocol/outside_text.h"

namespace runner {
namespace {

constexpr std::string_view kDefaultSummary = "runner operation failed";
constexpr std::string_view kEmpty = "<empty>";

using base::trimSpace;
using runnerprotocol::Keep;
using runnerprotocol::Sink;

std::string boundDetail(std::string_view s, Sink sink) {
  return runnerprotocol::outsideText(s, {.bound = kMaxDetailBytes, .sink = sink, .keep = Keep::HeadAndTail});
}

// Single-cause chains: the first cause is the next link inwards.
const base::Error* nextLink(const base::Error& err) { return err.causes().empty() ? nullptr : &err.causes().front(); }

// The deepest non-empty text of the chain, trimmed; empty when none.
std::string_view deepestText(const base::Error& err) {
  // A view into the chain's own text, so the result is valid only while err lives.
  std::string_view deepest;
  for (const base::Error* e = &err; e != nullptr; e = nextLink(*e)) {
    auto t = trimSpace(e->text());
    if (!t.empty()) deepest = t;
  }
  return deepest;
}

// The detail before it is bounded.
std::string wholeDetail(const base::Error& err) {
  // "fetch failed" caused by "timeout" becomes "fetch failed: timeout", while "fetch failed:
  // timeout" stays as it is. The search starts at the cause, so a blank outer text still yields
  // "<empty>: timeout".
  std::string head(trimSpace(err.text()));
  if (head.empty()) head = kEmpty;
  if (const base::Error* cause = nextLink(err)) {
    const std::string_view inner = deepestText(*cause);
    if (!inner.empty() && head.find(inner) == std::string::npos) head.append(": ").append(inner);
  }
  return head;
}

}  // namespace

base::Error diagnosticError(std::string code, std::string summary, std::optional<base::Error> cause) {
  // Must be built before code and summary are moved into the payload below.
  std::string text = code + ": " + summary;
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*std::move(cause));
  return base::Error::withPayload(std::move(text), std::move(causes), DiagnosticError{std::move(code), std::move(summary)});
}

base::Error newDiagnostic(std::string_view code, std::string_view summary, std::optional<base::Error> cause) {
  // Only the summary is redacted; the code goes in as given, so it must not carry outside text.
  return diagnosticError(std::string(code), RedactDiagnostic(summary), std::move(cause));
}

const DiagnosticError* firstDiagnostic(const base::Error& err) { return base::find<DiagnosticError>(err); }

std::string diagnosticCode(const base::Error& err) {
  const DiagnosticError* d = firstDiagnostic(err);
  if (d == nullptr || d->Code.empty()) return "runner_error";
  return d->Code;
}

std::string FailureSummary(const base::Error& err) {
  const DiagnosticError* d = firstDiagnostic(err);
  if (d == nullptr) return std::string(kDefaultSummary);
  // Redacted again because diagnosticError accepts a summary as given.
  return RedactDiagnostic(d->Summary);
}

std::string loggableDiagnosticCause(const std::optional<base::Error>& err) {
  if (!err) return "";
  // Starts at the error itself, so an error without causes yields its own text.
  const std::string_view deepest = deepestText(*err);
  if (deepest.empty()) return std::string(kEmpty);
  return boundDetail(deepest, Sink::Log);
}

std::string DiagnosticDetail(const std::optional<base::Error>& err) {
  if (!err) return "";
  return boundDetail(wholeDetail(*err), Sink::Log);
}

std::string RedactedDiagnosticDetail(const std::optional<base::Error>& err) {
  if (!err) return "";
  return boundDetail(wholeDetail(*err), Sink::Outside);
}

}  // namespace runner
