#include "runnerprotocol/redaction.h"

#include <re2/re2.h>

#include "base/secrets.h"
#include "runnerprotocol/outside_text.h"

namespace runnerprotocol {

std::string RedactCredentials(std::string_view text) {
  std::string redacted = base::secrets::mask(text);
  RE2::GlobalReplace(&redacted, kURLUserinfoPattern.regex(), "\\1[redacted]@");
  RE2::GlobalReplace(&redacted, kCredentialAssignmentPattern.regex(), " [redacted]");
  RE2::GlobalReplace(&redacted, kSignatureParameterPattern.regex(), " [redacted]");
  return redacted;
}

std::string RedactSecrets(std::string_view text) {
  std::string redacted = RedactCredentials(text);
  RE2::GlobalReplace(&redacted, kDiagnosticRedactionPattern.regex(), " [redacted]");
  return redacted;
}

std::string RedactDiagnostic(std::string_view text) {
  std::string shown =
      outsideText(text, {.bound = kMaxRedactedBytes, .sink = Sink::Outside, .keep = Keep::Head, .oneLine = true});
  if (shown.empty()) return "runner operation failed";
  return shown;
}

}  // namespace runnerprotocol
