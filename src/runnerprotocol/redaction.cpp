/*
 * Redaction in layers: RedactSecrets extends RedactCredentials, and RedactDiagnostic reaches
 * RedactSecrets through outsideText, which also folds and bounds the result.
 */
#include "runnerprotocol/redaction.h"

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runnerprotocol/outside_text.h"
#include "runnerprotocol/redaction_rules.h"

namespace runnerprotocol {

std::string RedactCredentials(std::string_view text) {
  std::string redacted = base::secrets::mask(text);
  hideURLUserinfo(redacted);
  hideCredentials(redacted);
  return redacted;
}

std::string RedactSecrets(std::string_view text) {
  std::string redacted = RedactCredentials(text);
  hideDiagnosticParts(redacted);
  return redacted;
}

std::string RedactDiagnostic(std::string_view text) {
  std::string shown =
      outsideText(text, {.bound = kMaxRedactedBytes, .sink = Sink::Outside, .keep = Keep::Head, .oneLine = true});
  // Blank input of up to 4608 bytes (512 + 4096) folds to nothing and gets this message; longer
  // blank input arrives as "[redacted]".
  if (shown.empty()) return "runner operation failed";
  return shown;
}

}  // namespace runnerprotocol
