// How trusted Git delivery reads a refused push: the remote's own texts, in
// any case, anywhere in Git's output.
#pragma once

#include "base/pattern.h"

namespace runner::delivery {

// The remote refused to let the token create or update a workflow file.
inline constinit const base::Pattern kWorkflowPermissionRefusalPattern{
    R"((?i)(?:refusing to allow an? (?:GitHub App|OAuth App|Personal Access Token|integration)[^\n]*to create )"
    R"(or update workflow|without `?workflows`? (?:permission|scope)))"};

// The remote's policy (a hook, a protected branch, a repository rule)
// declined the push.
inline constinit const base::Pattern kRemotePolicyDeclinePattern{
    R"((?i)protected branch hook declined|pre-receive hook declined|hook declined|\bGH00[0-9]\b|\bGH01[0-9]\b|)"
    R"(repository rule violations|push declined due to)"};

}  // namespace runner::delivery
