// Runs a bound httplib server's accept loop on a thread of its own, the way
// every loopback fake needs it, so a fake can be stopped at any moment.
#pragma once

#include <thread>

namespace httplib {
class Server;
}

namespace fakes {

// Starts the loop of server (bound already) and returns once it runs:
// httplib drops a stop() that comes before, and the join then never ends.
// The loop and the workers it spawns run with SIGPIPE blocked, so a write to
// a client that hung up (OpenSSL writes without MSG_NOSIGNAL) fails instead
// of killing the test program.
std::thread startListening(httplib::Server& server);

}  // namespace fakes
