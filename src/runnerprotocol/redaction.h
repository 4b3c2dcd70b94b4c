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

// The names that mark a secret, in both patterns below: a name glued into
// a longer word ("control_token", "SECRET_KEY", "MYSQL_PWD") counts too, and
// so does one that more words follow ("SECRET_KEY_BASE", "token-value").
#define QS_SECRET_NAMES                                                                                          \
  R"((?:token|secret|passw(?:or)?d|credential|private[_\- ]?key|api[_\- ]?key|access[_\- ]?key|authorization|)" \
  R"([_.\-](?:pass|pwd|key|auth))(?:[_\-][a-z0-9]+)*)"

// What joins a secret's name to its value: ':' or '=', also as a JSON
// escape or an HTML entity writes '='.
#define QS_SECRET_SEPARATOR R"((?P<separator>[:=]|\\u003d|&#0*61;|&equals;))"

// A credential a text may show, each form a named group or none (then the
// whole match is hidden as " [redacted]"): a PEM private key, its header
// kept (keep_pem), or the body lines before its end where a cut took its
// header; a Cookie or Set-Cookie line, whole to its end; an option
// ("--password X", "--api-key=X") with its name kept (keep_option); a
// secret's name (quoted or not, as a JSON key, a header or a "name=value"
// pair) with ':' or '=' and its value, a quoted value whole up to its line's
// end (name, separator, blanks, value: an error's prose after "token: " and
// a path's "/etc/passwd:" stay); a bearer token; and a Basic credential
// (basic: hidden when it decodes to "user:password"). It is replaced before
// the diagnostic pattern, whose URL and path forms would otherwise take a
// name glued to them and leave its value.
inline constinit const base::Pattern kCredentialAssignmentPattern{
    R"((?i)(?P<keep_pem>-----BEGIN[A-Z ]*PRIVATE KEY-----)(?s:.*?)(?:-----END[A-Z ]*PRIVATE KEY-----|$)|)"
    R"((?:[A-Za-z0-9+/=]{16,}[\r\n]+)+-----END[A-Z ]*PRIVATE KEY-----|)"
    R"((?:set-)?cookie)" QS_REDACTION_SPACE R"(*:[^\r\n]*|)"
    R"((?P<keep_option>(?:^|)" QS_REDACTION_SPACE R"()--?(?:)" QS_SECRET_NAMES R"()[a-z0-9_\-]*(?:=|)" QS_REDACTION_SPACE
    R"(+))(?:"[^"\n]*"?|'[^'\n]*'?|)" QS_REDACTION_NOT_SPACE R"(+)|)"
    R"((?P<name>)" QS_SECRET_NAMES R"()(?:\\?["'])?)" QS_REDACTION_SPACE R"(*)" QS_SECRET_SEPARATOR R"((?P<blanks>)" QS_REDACTION_SPACE R"(*))"
    R"((?P<value>\\"(?:[^"\\\n]|\\[^"])*(?:\\")?|"(?:[^"\\\n]|\\.)*"?|'[^'\n]*'?|(?:(?:bearer|basic|token))" QS_REDACTION_SPACE R"(+)?)" QS_REDACTION_NOT_SPACE
    R"(+)|bearer)" QS_REDACTION_SPACE R"(+)" QS_REDACTION_NOT_SPACE R"(+|)"
    R"(basic)" QS_REDACTION_SPACE R"(+(?P<basic>[a-z0-9+/]+=*))"};

// A signed URL's signature ("sig=", "Signature=", "X-Amz-Signature=",
// "X-Goog-Signature=" and kin): a credential of its own, found without the
// URL around it, which a cut may have taken; also quoted ("sig=\"X\""), as a
// JSON key ("\"sig\":\"X\""), and with its '=' encoded ("sig%3DX" in
// another URL's query, "\u003d", "&#61;"). Its value ends at the next
// parameter or quote.
inline constinit const base::Pattern kSignatureParameterPattern{
    R"((?i)(?:\b|%3f|%26)(?:sig|signature|x-amz-signature|x-goog-signature|x-amz-security-token)(?:)" QS_REDACTION_SPACE
    R"(*(?:=|\\u003d|&#0*61;|&equals;))" QS_REDACTION_SPACE R"(*["']?|%3d|["'])" QS_REDACTION_SPACE R"(*:)" QS_REDACTION_SPACE
    R"(*["']))"
    R"([^&"'\t\n\v\f\r ]+)"};

// A password a command takes as an argument, with what comes before it on
// the line kept (keep_*): "mysql -pX", "docker login -p X", "sshpass -p X",
// "redis-cli -a X", "curl -u user:X" (and --user, -U, --proxy-user: the
// user goes with the password), "aws configure set aws_secret_access_key X". Replaced
// after the pattern above, so that a kept stretch holds no other secret.
inline constinit const base::Pattern kCommandLineSecretPattern{
    R"((?i)(?P<keep_p>(?:mysql[a-z]*|mariadb[a-z]*|sshpass|(?:docker|podman|nerdctl|buildah|helm registry) login)\b)"
    R"([^\r\n]*?)" QS_REDACTION_SPACE R"((?-i:-p))" QS_REDACTION_SPACE R"(*))" QS_REDACTION_NOT_SPACE R"(+|)"
    R"((?P<keep_a>redis-cli\b[^\r\n]*?)" QS_REDACTION_SPACE R"(-a)" QS_REDACTION_SPACE R"(*))" QS_REDACTION_NOT_SPACE R"(+|)"
    R"((?P<keep_u>curl\b[^\r\n|;&]*?)" QS_REDACTION_SPACE R"((?:(?-i:-u|-U))" QS_REDACTION_SPACE
    R"(*|--(?:proxy-)?user(?:=|)" QS_REDACTION_SPACE R"(+)))(?:"[^"\r\n]*"?|'[^'\r\n]*'?|)" QS_REDACTION_NOT_SPACE
    R"(+)|)"
    R"((?P<keep_set>configure)" QS_REDACTION_SPACE R"(+set)" QS_REDACTION_SPACE R"(+)" QS_REDACTION_NOT_SPACE R"(*(?:)"
    QS_SECRET_NAMES R"())" QS_REDACTION_NOT_SPACE R"(*)" QS_REDACTION_SPACE R"(+))" QS_REDACTION_NOT_SPACE R"(+)"};

// Where a URL's user information may begin: a scheme and the slashes after
// it, well-formed ("https://u:pw@h") or mistyped ("https:/u:pw@h",
// "https:\\u:pw@h", "u:pw@h"). Which '@' of the run after it ends the user
// information is decided by redaction_rules.h: a password may hold a raw
// '/', '?' or '@', a path or a query may hold an '@' too.
inline constinit const base::Pattern kURLUserinfoPattern{R"((?i)[a-z][a-z0-9+.-]*:[/\\]*)"};

// What a diagnostic must not carry: URLs, scp-style remotes, absolute and
// home paths (after a blank, or quoted or in brackets as many languages
// print them: the opening quote or bracket is kept), "token=..."-style secrets (name, separator, blanks, value as
// above) and HTTP authorization values.
inline constinit const base::Pattern kDiagnosticRedactionPattern{
    R"((?i)(?:[a-z][a-z0-9+.-]*://)" QS_REDACTION_NOT_SPACE R"(*|git@)" QS_REDACTION_NOT_SPACE R"(+|)"
    R"((?:^|)" QS_REDACTION_SPACE R"()(?:/|~/|[A-Za-z]:[\\/]))" QS_REDACTION_NOT_SPACE R"(*|)"
    R"((?P<keep_dq>")(?:/|~/|[A-Za-z]:[\\/])[^"\r\n]*"?|(?P<keep_sq>')(?:/|~/|[A-Za-z]:[\\/])[^'\r\n]*'?|)"
    R"((?P<keep_open>[(\[<=`])(?:/|~/|[A-Za-z]:[\\/]))" QS_REDACTION_NOT_SPACE R"(*|)"
    R"((?P<name>)" QS_SECRET_NAMES R"())" QS_REDACTION_SPACE R"(*(?P<separator>[:=])(?P<blanks>)" QS_REDACTION_SPACE
    R"(*)(?P<value>(?:(?:bearer|basic|token))" QS_REDACTION_SPACE R"(+)?)" QS_REDACTION_NOT_SPACE R"(+)|)"
    R"(bearer)" QS_REDACTION_SPACE R"(+)" QS_REDACTION_NOT_SPACE R"(+))"};

#undef QS_REDACTION_SPACE
#undef QS_REDACTION_NOT_SPACE
#undef QS_SECRET_NAMES
#undef QS_SECRET_SEPARATOR

// text with every remembered secret (base/secrets.h: control tokens, the
// API key, agent tokens, every bearer token sent, also in their altered
// forms) replaced by "[redacted]", a URL's user information by
// "[redacted]" (its scheme and host kept), then every credential
// (redaction_rules.h), every signature parameter (kSignatureParameterPattern)
// and every match of kDiagnosticRedactionPattern by " [redacted]". Nothing is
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
