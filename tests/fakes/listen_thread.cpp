#include "fakes/listen_thread.h"

#include <httplib.h>
#include <signal.h>

#include <chrono>

namespace fakes {

std::thread startListening(httplib::Server& server) {
  std::thread thread([&server] {
    // Threads inherit the mask: httplib's workers are started from here.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    server.listen_after_bind();
  });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace fakes
