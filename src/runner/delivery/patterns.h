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

// The remote refused a ref: porcelain and human output both say so.
inline constinit const base::Pattern kRemoteRejectedPattern{R"((?i)\[remote rejected\])"};

// Signs of passing trouble on the remote; a rejection with one of them is
// left unclassified, to be reconciled rather than blamed.
inline constinit const base::Pattern kTransientRemoteFailurePattern{
    R"((?i)cannot lock ref|failed to lock|unable to lock|internal server error|timed? ?out|temporar(?:y|ily)|)"
    R"(try again|service unavailable|unpacker error|unpack failed)"};

}  // namespace runner::delivery
