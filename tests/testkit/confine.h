// Confining a forked child of a test as a hostile or restricted host would:
// a system call refused, or an unprivileged user where no namespace can be
// made (what a runner gets in most containers).
#pragma once

namespace testkit {

// Sets no_new_privs and a filter under which system call nr fails with err
// and every other call runs. For a forked child; false when refused.
bool refuseSystemCall(long nr, int err);

// Becomes testkit::otherUid() without supplementary groups, with unshare
// refused (EPERM). For a forked child; false when a step failed.
bool becomeOtherUserWithoutNamespaces();

}  // namespace testkit
