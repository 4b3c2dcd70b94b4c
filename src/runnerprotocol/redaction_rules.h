// The replacement steps of redaction.h: each pattern's matches replaced,
// with the judgement a regular expression cannot make (which '@' ends a
// URL's user information, whether "token: signature" is a credential or an
// error's prose, whether "Basic x" holds one).
#pragma once

#include <string>

namespace runnerprotocol {

// The user information of every URL replaced by "[redacted]", its scheme
// and host kept. It ends at the last '@' before the first '/', '?' or '#'
// after the first '@'; a run that starts with a host ("h.example/",
// "h:8080/") followed by a path or a query keeps its '@'s (a scoped package
// "/@scope", "?email=a@b", "image@sha256:"), unless what follows the '@'
// reads as a host too: then it is hidden, as a password is never shown in
// part.
void hideURLUserinfo(std::string& text);

// kCredentialAssignmentPattern's then kCommandLineSecretPattern's matches
// replaced: a kept stretch stays and "[redacted]" follows it; otherwise
// " [redacted]" takes the match. An upper-case assignment at a line's
// start ("DB_PASS=value", as an environment is listed) is hidden to the
// line's end: its value may hold a blank.
void hideCredentials(std::string& text);

// kDiagnosticRedactionPattern's matches replaced by " [redacted]", or by
// "[redacted]" after the quote or bracket a path opens with (keep_*).
void hideDiagnosticParts(std::string& text);

}  // namespace runnerprotocol
