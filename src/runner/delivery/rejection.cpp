/*
 * Reduces Git's push output to a short redacted excerpt and names the reason for a refusal from
 * such an excerpt. redactGitDeliveryOutput keeps the lines that gitOutputLineExplains accepts;
 * classifyPushFailure reads the excerpt carried by a GitDeliveryCommandError and looks for a rule.
 * Without a rule the publisher records the push as unknown, so a pattern that matches too much
 * turns an open result into a final failure.
 */
#include "runner/delivery/rejection.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "runner/delivery/git_runner.h"
#include "runner/delivery/patterns.h"

namespace runner::delivery {
namespace {

constexpr size_t kExcerptLimit = 1000;

void replaceAll(std::string& text, std::string_view secret) {
  // The search resumes 10 characters on, the length of "[redacted]", so a secret that also occurs
  // in the marker, such as "act", is not replaced over and over.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10)) {
    text.replace(at, secret.size(), "[redacted]");
  }
}

std::string redactLine(std::string_view trimmed) {
  std::string line(trimmed);
  for (const base::Pattern* p : {&kGitOutputURLPattern, &kGitOutputRemoteAddressPattern, &kGitOutputDomainPathPattern,
                                 &kGitOutputCredentialPattern}) {
    RE2::GlobalReplace(&line, p->regex(), "[redacted]");
  }
  for (const base::Pattern* p : {&kGitOutputAbsolutePathPattern, &kGitOutputDrivePathPattern}) {
    // \1 puts back what the path pattern captured in its first group; the rest of the match is
    // replaced.
    RE2::GlobalReplace(&line, p->regex(), "\\1[redacted]");
  }
  static const RE2 kSpaces(R"(\s+)");
  RE2::GlobalReplace(&line, kSpaces, " ");
  return line;
}

struct Rule {
  std::string_view code;
  std::string_view cls;
  std::string_view reason;
  std::string_view owner;
  std::string_view description;
};

constexpr Rule kWorkflowFiles{
    "workflow_files_not_publishable", "policy",
    "the Git provider refused the push because the work changes CI workflow files, which the publication "
    "credential may not write",
    "actor",
    "Restore every file under .github/workflows/ to the base commit and publish again in a new delivery. CI "
    "workflow edits are made by a human in a separate pull request."};
constexpr Rule kPolicyDecline{
    "push_declined_by_remote_policy", "policy",
    "the Git provider declined the push under a branch protection rule, ruleset or server hook", "repository_owner",
    "Review the repository's branch protection, rulesets and server hooks for the work ref before publishing again."};
constexpr Rule kRemoteRejected{"push_rejected_by_remote", "provider", "the Git provider rejected the push", "operator",
                               "Read the recorded git_output, resolve the provider's refusal, then publish again."};

// Order decides: "[remote rejected] (refusing to allow an OAuth App to create or update workflow)"
// matches the first and the last rule and must give the first. Signs of passing trouble hold back
// only the last rule.
const Rule* ruleFor(std::string_view excerpt) {
  if (kWorkflowPermissionRefusalPattern.matches(excerpt)) return &kWorkflowFiles;
  if (kRemotePolicyDeclinePattern.matches(excerpt)) return &kPolicyDecline;
  if (kRemoteRejectedPattern.matches(excerpt) && !kTransientRemoteFailurePattern.matches(excerpt)) {
    return &kRemoteRejected;
  }
  return nullptr;
}

}  // namespace

bool gitOutputLineExplains(std::string_view line) {
  if (line.starts_with("!")) return true;
  const std::string lower = base::toLowerASCII(line);
  std::string_view rest = lower;
  if (rest.starts_with("remote")) {
    // Only "remote:" counts by its prefix; "remote end hung up" goes on to the tests below and is
    // dropped.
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
    // An empty secret would match at every position and keep the loop from ending; a blank one
    // would redact ordinary spaces.
    if (!base::trimSpace(secret).empty()) replaceAll(redacted, secret);
  }
  // Lines starting with "!" are put first wherever Git printed them, so they are the last to be
  // lost to the cut at kExcerptLimit.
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
    // The last line may lack a newline; substr has then taken all that was left.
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

std::optional<PushFailureClassification> classifyPushFailure(const base::Error& err) {
  const auto* failure = base::find<GitDeliveryCommandError>(err);
  // Another type of error, or one without an excerpt, leaves nothing to judge by and stays
  // unclassified.
  if (failure == nullptr || failure->excerpt.empty()) return std::nullopt;
  const Rule* rule = ruleFor(failure->excerpt);
  if (rule == nullptr) return std::nullopt;
  return PushFailureClassification{std::string(rule->code),  std::string(rule->cls),         std::string(rule->reason),
                                   std::string(rule->owner), std::string(rule->description), failure->excerpt};
}

}  // namespace runner::delivery
