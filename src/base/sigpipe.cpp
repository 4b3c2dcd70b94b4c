/*
 * Blocks SIGPIPE for the calling thread, then drains what was raised meanwhile before restoring
 * the old mask, since unblocking first would deliver it.
 */
#include "base/sigpipe.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace base {

QuietPipe::QuietPipe() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

QuietPipe::~QuietPipe() {
  const int savedErrno = errno;  // the guarded call's
  if (!wasPending_) {
    // A zero timeout only polls: the loop ends at once when nothing is pending.
    const timespec zero{};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = savedErrno;
}

}  // namespace base
