#include "runner/delivery/rejection.h"

#include "runner/delivery/patterns.h"
#include "runner/repositories/remote_git.h"

namespace runner::delivery {
namespace {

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

const Rule* ruleFor(std::string_view excerpt) {
  if (kWorkflowPermissionRefusalPattern.matches(excerpt)) return &kWorkflowFiles;
  if (kRemotePolicyDeclinePattern.matches(excerpt)) return &kPolicyDecline;
  if (kRemoteRejectedPattern.matches(excerpt) && !kTransientRemoteFailurePattern.matches(excerpt)) {
    return &kRemoteRejected;
  }
  return nullptr;
}

}  // namespace

std::optional<PushFailureClassification> classifyPushFailure(const base::Error& err) {
  const auto* failure = base::find<repositories::GitDeliveryCommandError>(err);
  if (failure == nullptr || failure->excerpt.empty()) return std::nullopt;
  const Rule* rule = ruleFor(failure->excerpt);
  if (rule == nullptr) return std::nullopt;
  return PushFailureClassification{std::string(rule->code),  std::string(rule->cls),         std::string(rule->reason),
                                   std::string(rule->owner), std::string(rule->description), failure->excerpt};
}

}  // namespace runner::delivery
