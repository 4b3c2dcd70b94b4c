// Redaction of a text that leaves the process or reaches a log: the runner's
// coded errors and the excerpts of command output share one rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/pattern.h"

namespace runnerprotocol {

inline constexpr size_t kMaxRedactedBytes = 512;

// A run of the blanks base::isUnicodeSpace names (RE2's \s knows ASCII
// only: a no-break space between a name and its '=' must not hide it), and
// one byte or character that is none of them.
#define QS_REDACTION_SPACE \
  R"([\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"
#define QS_REDACTION_NOT_SPACE \
  R"([^\t\n\v\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

// A credential assignment: a secret's name (quoted or not, as a JSON key,
// a header or a "name=value" pair) with ':' or '=' and its value, a quoted
// value whole up to its line's end; and a bearer token. It is replaced
// before the pattern below, whose URL and path forms would otherwise take a
// name glued to them and leave its value.
inline constinit const base::Pattern kCredentialAssignmentPattern{
    R"((?i)(?:(?:token|secret|passw(?:or)?d|credential|private[_\- ]?key|api[_\- ]?key|access[_\- ]?key|)"
    R"(authorization)(?:\\?["'])?)" QS_REDACTION_SPACE R"(*[:=])" QS_REDACTION_SPACE R"(*)"
    R"((?:\\"(?:[^"\\\n]|\\[^"])*(?:\\")?|"(?:[^"\\\n]|\\.)*"?|'[^'\n]*'?|(?:(?:bearer|basic|token))" QS_REDACTION_SPACE R"(+)?)" QS_REDACTION_NOT_SPACE
    R"(+)|bearer)" QS_REDACTION_SPACE R"(+)" QS_REDACTION_NOT_SPACE R"(+))"};

// A signed URL's signature ("sig=", "Signature=", "X-Amz-Signature=",
// "X-Goog-Signature=" and kin): a credential of its own, found without the
// URL around it, which a cut may have taken. Its value ends at the next
// parameter or quote.
inline constinit const base::Pattern kSignatureParameterPattern{
    R"((?i)\b(?:sig|signature|x-amz-signature|x-goog-signature|x-amz-security-token))" QS_REDACTION_SPACE
    R"(*=)" QS_REDACTION_SPACE R"(*[^&"'\t\n\v\f\r ]+)"};

// The user information of a URL, well-formed ("https://u:pw@h") or mistyped
// ("https:/u:pw@h", "https:\\u:pw@h", "u:pw@h"), through the last '@' of
// the unbroken run: a password may hold a raw '/', '?' or '@'. Group 1 is
// the scheme and the slashes after it, which stay.
inline constinit const base::Pattern kURLUserinfoPattern{R"((?i)([a-z][a-z0-9+.-]*:[/\\]*))" QS_REDACTION_NOT_SPACE
                                                         R"(*@)"};

// What a diagnostic must not carry: URLs, scp-style remotes, absolute and
// home paths, "token=..."-style secrets and HTTP authorization values.
inline constinit const base::Pattern kDiagnosticRedactionPattern{
    R"((?i)(?:[a-z][a-z0-9+.-]*://)" QS_REDACTION_NOT_SPACE R"(*|git@)" QS_REDACTION_NOT_SPACE R"(+|)"
    R"((?:^|)" QS_REDACTION_SPACE R"()(?:/|~/|[A-Za-z]:[\\/]))" QS_REDACTION_NOT_SPACE R"(*|)"
    R"((?:token|secret|password|credential|private[_\- ]?key))" QS_REDACTION_SPACE R"(*[:=])" QS_REDACTION_SPACE
    R"(*)" QS_REDACTION_NOT_SPACE R"(+|)"
    R"(authorization)" QS_REDACTION_SPACE R"(*[:=])" QS_REDACTION_SPACE
    R"(*(?:(?:bearer|basic|token))" QS_REDACTION_SPACE R"(+)?)" QS_REDACTION_NOT_SPACE R"(+|bearer)" QS_REDACTION_SPACE
    R"(+)" QS_REDACTION_NOT_SPACE R"(+))"};

#undef QS_REDACTION_SPACE
#undef QS_REDACTION_NOT_SPACE

// text with every remembered secret (base/secrets.h: control tokens, the
// API key, agent tokens, every bearer token sent, also in their altered
// forms) replaced by "[redacted]", a URL's user information by
// "[redacted]" (its scheme kept), then every credential assignment, every
// signature parameter (kSignatureParameterPattern) and
// every match of kDiagnosticRedactionPattern by " [redacted]". Nothing is
// folded or cut: a text is redacted whole before it is bounded, so that no
// cut leaves a piece of a secret the whole would have hidden.
std::string RedactSecrets(std::string_view text);

// Remembered secrets and credential assignments replaced as RedactSecrets
// does, URLs and paths kept: for what the operator reads on this machine,
// where the address that failed tells a mistyped one from a refused key.
std::string RedactCredentials(std::string_view text);

// RedactSecrets(text), white space folded to single blanks, at most 512
// bytes (cut back to a whole UTF-8 character); "runner operation failed"
// when empty. It reads a window of the text (runnerprotocol/outside_text.h).
std::string RedactDiagnostic(std::string_view text);

}  // namespace runnerprotocol
