/*
 * Runs an httplib TLS server on its own thread and passes GET, POST and PUT requests on any path
 * to one handler, keeping a copy of each request. The request threads and the owning object share
 * one State, whose mutex guards the request list and the stop flag. Stalled replies block on the
 * condition variable until the destructor sets that flag.
 */
#include "fakes/tls_server.h"

#include <httplib.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "fakes/listen_thread.h"

namespace fakes {
struct TlsServer::State {
  std::unique_ptr<httplib::SSLServer> server;
  Handler handler;
  std::string host;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::condition_variable cv;
  bool stopping = false;

  void waitForStop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const RecordedRequest rec = RecordedRequest::from(req);
    {
      // Recorded before the handler runs, and the lock is dropped first, so a slow or stalled
      // reply does not block requests().
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    const Reply reply = handler(rec);
    if (reply.stall == Stall::BeforeHeaders) {
      waitForStop();
      return;
    }
    writeReply(reply, res, [this] { waitForStop(); });
  }
};

TlsServer::TlsServer(const testkit::TestAuthority& authority, Handler handler, std::string host)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.host = std::move(host);
  s.handler = std::move(handler);
  s.server = std::make_unique<httplib::SSLServer>(authority.certificatePath().c_str(), authority.keyPath().c_str());
  if (!s.server->is_valid()) throw std::runtime_error("tls fake: invalid certificate");
  auto handle = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server->Get(".*", handle);
  s.server->Post(".*", handle);
  s.server->Put(".*", handle);
  s.port = s.server->bind_to_any_port(s.host);
  if (s.port <= 0) throw std::runtime_error("tls fake: cannot bind " + s.host);
  s.thread = startListening(*s.server);
}

TlsServer::~TlsServer() {
  {
    // The flag changes under mu so that a waiter cannot miss the wake-up between testing it and
    // going to sleep. Stalled requests must be woken before the join, or they could keep the
    // server from finishing.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server->stop();
  state_->thread.join();
}

int TlsServer::port() const { return state_->port; }

std::string TlsServer::origin() const {
  const std::string& host = state_->host;
  // An IPv6 literal needs brackets in a URL to keep its colons apart from the port's.
  const std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "https://" + hostPart + ":" + std::to_string(state_->port);
}

std::vector<RecordedRequest> TlsServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace fakes
