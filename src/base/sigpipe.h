// A write to a pipe or socket whose reader went away raises SIGPIPE, which
// ends the process by default; the write's own EPIPE says the same.
#pragma once

#include <signal.h>

namespace base {

// While one lives, SIGPIPE is blocked in this thread; one raised meanwhile
// is consumed when it ends (unless one was already pending), and errno is
// kept across that.
class QuietPipe {
 public:
  QuietPipe();
  ~QuietPipe();
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

}  // namespace base
