// The runner-wide patterns that no protocol record declares. Identifier and
// digest forms the protocol shares (opaque ids, object ids, digests) are
// runnerprotocol's constants; a folder's own patterns live in that folder.
#pragma once

#include "base/pattern.h"

namespace runner {

// Control-plane refusals that mean this instance lost its workspace lease.
inline constinit const base::Pattern kLeaseLossPattern{
    R"((?i)workspace lease is already terminal|runner execution is owned by another instance|)"
    R"(workspace lease ownership does not match|workspace lease was not found)"};

// Control-plane refusals that mean this runner instance is terminal.
inline constinit const base::Pattern kTerminalInstancePattern{
    R"((?i)terminal runner instances must use a new executor_key|not heartbeat-eligible)"};

// An observation refused as out of order; group 1: the expected sequence.
inline constinit const base::Pattern kObservationSequencePattern{R"(expected observation sequence (\d+), got (\d+))"};

// A remote or delivery name: 1 to 64 characters.
inline constinit const base::Pattern kDeliveryNamePattern{R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$)"};

// A package entry of an environment's dependency lock file; group 1: the
// name. The environment builder reads lock files with it.
inline constinit const base::Pattern kLockPackageNamePattern{R"re((?m)^name = "([^"]+)")re"};

}  // namespace runner
