#include "fakes/listen_thread.h"

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace fakes {

std::thread startListening(httplib::Server& server) {
  // A loop that failed at once is never seen running; the wait ends then too.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, ended] {
    // Threads inherit the mask: httplib's workers are started from here.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace fakes
