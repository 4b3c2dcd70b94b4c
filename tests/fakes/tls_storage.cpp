/*
 * Accepts a PUT on any path over TLS, stores its target, headers and body, and replies with the
 * status currently set. Server threads and the test's own calls share one State, whose mutex
 * guards the status and the object list.
 */
#include "fakes/tls_storage.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/listen_thread.h"
#include "testkit/test_authority.h"

namespace fakes {

struct TlsStorage::State {
  testkit::TestAuthority authority;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  int status = 201;
  std::vector<StoredObject> objects;
};

TlsStorage::TlsStorage() : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::SSLServer>(state_->authority.certificatePath().c_str(),
                                                        state_->authority.keyPath().c_str());
  if (!state_->server->is_valid()) throw std::runtime_error("fake storage TLS server is not valid");
  State* s = state_.get();
  s->server->Put(".*", [s](const httplib::Request& req, httplib::Response& res) {
    // One lock covers both the recording and the status read, so an object shows up in objects()
    // before its response is sent. An upload is recorded even when the scripted status is an
    // error.
    std::lock_guard lock(s->mu);
    StoredObject object{req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) object.headers.emplace_back(name, value);
    s->objects.push_back(std::move(object));
    res.status = s->status;
  });
  s->port = s->server->bind_to_any_port("127.0.0.1");
  if (s->port <= 0) throw std::runtime_error("fake storage cannot listen");
  s->thread = startListening(*s->server);
}

TlsStorage::~TlsStorage() {
  // The PUT handler holds a raw pointer to State, so the server has to stop and its thread be
  // joined before state_ is freed.
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string TlsStorage::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + path;
}
const std::string& TlsStorage::caPath() const { return state_->authority.caPath(); }
void TlsStorage::setStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->status = status;
}
std::vector<StoredObject> TlsStorage::objects() const {
  std::lock_guard lock(state_->mu);
  return state_->objects;
}

}  // namespace fakes
