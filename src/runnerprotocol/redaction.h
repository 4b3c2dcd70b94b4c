// Redaction of a text that leaves the process or reaches a log: the runner's
// coded errors and the excerpts of command output share one rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/pattern.h"

namespace runnerprotocol {

inline constexpr size_t kMaxRedactedBytes = 512;

// What a diagnostic must not carry: URLs, scp-style remotes, absolute and
// home paths, "token=..."-style secrets and HTTP authorization values.
inline constinit const base::Pattern kDiagnosticRedactionPattern{
    R"((?i)(?:[a-z][a-z0-9+.-]*://\S*|git@\S+|(?:^|\s)(?:/|~/|[A-Za-z]:[\\/])\S*|)"
    R"((?:token|secret|password|credential|private[_\- ]?key)\s*[:=]\s*\S+|)"
    R"(authorization\s*[:=]\s*(?:(?:bearer|basic|token)\s+)?\S+|bearer\s+\S+))"};

// URLs, SSH remotes, absolute paths and credential assignments replaced by
// " [redacted]", white space folded to single blanks, at most 512 bytes (cut
// back to a whole UTF-8 character); "runner operation failed" when empty.
std::string RedactDiagnostic(std::string_view text);

}  // namespace runnerprotocol
