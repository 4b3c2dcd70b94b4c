// A user id for tests that need a process of another user.
#pragma once

#include <sys/types.h>

namespace testkit {

// A uid in 60000-65000 that no process on this host runs as (never the
// overflow uid 65534, which others share), chosen once per test program.
uid_t otherUid();

}  // namespace testkit
