#include "runnerprotocol/redaction.h"

#include "base/secrets.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runnerprotocol/redaction_rules.h"

namespace runnerprotocol {
namespace {

// Splits at runs of white space and joins the pieces with single blanks.
std::string foldSpace(std::string_view s) {
  std::string out;
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    const auto d = base::utf8::decode(s, i);
    if (d.valid && base::isUnicodeSpace(d.rune)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

}  // namespace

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
  std::string folded = foldSpace(RedactSecrets(text));
  if (folded.empty()) return "runner operation failed";
  return std::string(base::cutAtCharBoundary(folded, kMaxRedactedBytes));
}

}  // namespace runnerprotocol
