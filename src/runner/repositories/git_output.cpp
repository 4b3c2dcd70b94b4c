/*
 * Condenses what a failed Git command printed into one short line for logs. Secrets are masked
 * over the whole text first; the text is then split into lines, the explaining ones are scrubbed
 * by redactLine, sorted into two groups and joined.
 */
#include "runner/repositories/git_output.h"

#include <re2/re2.h>

#include "base/secrets.h"
#include "base/strings.h"
#include "runnerprotocol/redaction.h"

namespace runner::repositories {
namespace {

constexpr size_t kExcerptLimit = 1000;

// What only Git's output holds, on a line the runner's own redaction has
// already passed.
std::string redactLine(std::string_view trimmed) {
  std::string line(trimmed);
  for (const base::Pattern* p : {&kGitOutputURLPattern, &kGitOutputRemoteAddressPattern, &kGitOutputDomainPathPattern,
                                 &kGitOutputCredentialPattern}) {
    RE2::GlobalReplace(&line, p->regex(), "[redacted]");
  }
  // Group 1 is put back because it matched the character before the path, not the path itself:
  // "open '/srv/x': denied" becomes "open '[redacted] denied".
  for (const base::Pattern* p : {&kGitOutputAbsolutePathPattern, &kGitOutputDrivePathPattern}) {
    RE2::GlobalReplace(&line, p->regex(), "\\1[redacted]");
  }
  static const RE2 kSpaces(R"(\s+)");
  RE2::GlobalReplace(&line, kSpaces, " ");
  return line;
}

}  // namespace

bool gitOutputLineExplains(std::string_view line) {
  if (line.starts_with("!")) return true;
  const std::string lower = base::toLowerASCII(line);
  std::string_view rest = lower;
  // "remote: hook failed" counts at once, while "remote rejected" has no colon here and has to
  // pass the word test below.
  if (rest.starts_with("remote")) {
    rest.remove_prefix(6);
    if (rest.starts_with(":")) return true;
  }
  if (lower.starts_with("error:") || lower.starts_with("fatal:")) return true;
  for (std::string_view word : {"rejected", "refusing", "declined"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string redactGitDeliveryOutput(std::string_view text, const std::vector<std::string>& secrets) {
  // The whole output first: a secret broken over two lines is one only
  // while both halves are seen together.
  std::vector<std::string> given;
  // Blank entries are dropped; the others go to the mask untrimmed, exactly as given.
  for (const std::string& secret : secrets) {
    if (!base::trimSpace(secret).empty()) given.push_back(secret);
  }
  const std::string redacted = runnerprotocol::RedactSecrets(base::secrets::mask(text, given));
  std::vector<std::string> refused;
  std::vector<std::string> others;
  std::string_view rest = redacted;
  while (true) {
    const size_t end = rest.find('\n');
    const std::string_view line = base::trimSpace(rest.substr(0, end));
    if (!line.empty() && gitOutputLineExplains(line)) {
      std::string kept = redactLine(line);
      (kept.starts_with("!") ? refused : others).push_back(std::move(kept));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto* group : {&refused, &others}) {
    for (const std::string& line : *group) {
      if (!out.empty()) out += " | ";
      out += line;
    }
  }
  // Cutting comes last, so the limit covers the separators too, half a secret cannot escape its
  // pattern by being cut, and a long output loses the refused refs last.
  return std::string(base::cutAtCharBoundary(out, kExcerptLimit));
}

}  // namespace runner::repositories
