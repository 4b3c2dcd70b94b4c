#include "runner/repositories/git_output.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "runnerprotocol/redaction.h"

namespace runner::repositories {
namespace {

constexpr size_t kExcerptLimit = 1000;

void replaceAll(std::string& text, std::string_view secret) {
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
    text.replace(at, secret.size(), "[redacted]");
  }
}

std::string redactLine(std::string_view trimmed) {
  // What the runner hides anywhere first (remembered secrets in any form,
  // every credential shape), then what only Git's output holds.
  std::string line = runnerprotocol::RedactSecrets(trimmed);
  for (const base::Pattern* p : {&kGitOutputURLPattern, &kGitOutputRemoteAddressPattern, &kGitOutputDomainPathPattern,
                                 &kGitOutputCredentialPattern}) {
    RE2::GlobalReplace(&line, p->regex(), "[redacted]");
  }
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
  std::string redacted(text);
  for (const std::string& secret : secrets) {
    if (!base::trimSpace(secret).empty()) replaceAll(redacted, secret);
  }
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
  return std::string(base::cutAtCharBoundary(out, kExcerptLimit));
}

}  // namespace runner::repositories
