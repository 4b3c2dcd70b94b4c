/*
 * Turns process signals into context cancellation by way of a pipe. The handler only writes one
 * byte; a detached thread blocks on the read end and, for each byte, cancels every context
 * registered so far. The pipe has to exist before a handler can write to it, so startWatcher makes
 * it first and installs no handler if that fails.
 */
#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
  // The handler may interrupt code between a failed call and its look at errno, so write must not
  // leave its own value there.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

struct Watchers {
  std::mutex mu;
  std::vector<Context> contexts;
};

Watchers& watchers() {
  static auto* w = new Watchers;  // lives for the process; the watcher thread uses it
  return *w;
}

void watch(int sig) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void startWatcher() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  watch(SIGINT);
  watch(SIGTERM);
  std::thread([] {
    char byte;
    while (true) {
      const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<Context> toCancel;
      {
        // Copied under the lock and cancelled outside it, so that cancel() never runs with the
        // mutex held.
        std::lock_guard lock(watchers().mu);
        toCancel = watchers().contexts;
      }
      for (auto& c : toCancel) c.cancel();
    }
  }).detach();
}

}  // namespace

Context cancelOnSignals(const Context& parent, bool hangUp) {
  static std::once_flag once;
  std::call_once(once, startWatcher);
  if (hangUp && gSignalPipe[1] >= 0) watch(SIGHUP);
  Context c = Context::withCancel(parent);
  std::lock_guard lock(watchers().mu);
  watchers().contexts.push_back(c);
  return c;
}

}  // namespace base
