// A user id for tests that become another user: one that no process on the
// host runs as, chosen when first asked. A fixed one (nobody) is shared with
// the host's daemons, whose processes then change what a test sees (a
// setpriority(PRIO_USER) over them, a signal or a /proc read allowed).
#pragma once

#include <sys/types.h>

#include <string>

namespace testkit {

// The same id for the whole test process; distinct test processes mostly
// get distinct ones.
uid_t otherUid();

// otherUid() as text, for setpriv's --reuid= and --regid=.
std::string otherUidText();

}  // namespace testkit
