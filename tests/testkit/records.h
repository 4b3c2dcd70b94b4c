// Valid records shared by the tests, the outbox crash child and the
// benchmarks; each user changes only what its case is about. Free of
// GoogleTest, so programs without it can link it.
#pragma once

#include <string>

#include "runnerprotocol/assignment.h"

namespace testkit {

// What tells one probe assignment from another.
struct ProbeIds {
  std::string execution = "execution-1";
  std::string lease = "lease-1";
  std::string work = "work-1";
  std::string worktree = "worktree-1";
};

// A valid workspace-probe assignment with the given identifiers.
runnerprotocol::Assignment probeAssignment(const ProbeIds& ids = {});

}  // namespace testkit
