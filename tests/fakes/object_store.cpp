/*
 * Serves a small HTTPS store on a loopback port and keeps what it was sent. One handler answers
 * both GET and PUT on httplib's threads while the test calls the accessors from its own, so stored
 * objects, scripted answers and recorded requests share one mutex. The accessors return copies,
 * which stay valid while further requests arrive.
 */
#include "fakes/object_store.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/listen_thread.h"
#include "testkit/test_authority.h"

namespace fakes {

struct ObjectStore::State {
  std::string caFile;
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::string> objects;
  std::map<std::string, StoredAnswer> answers;
  std::vector<RecordedRequest> requests;

  void handle(const httplib::Request& req, httplib::Response& res);
};

void ObjectStore::State::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
  // Gives a fixed order by name, then value, so the record does not depend on how httplib keeps
  // its headers.
  std::sort(request.headers.begin(), request.headers.end());
  request.body = req.body;
  StoredAnswer answer{404, "no such object"};
  {
    std::lock_guard lock(mu);
    requests.push_back(request);
    // A scripted answer wins over the store for both methods, so a PUT to such a path is recorded
    // but its body is not stored. The answer is copied under the lock and the response is built
    // after it.
    if (auto it = answers.find(req.path); it != answers.end()) {
      answer = it->second;
    } else if (req.method == "PUT") {
      objects[req.path] = req.body;
      answer = {201, ""};
    } else if (auto obj = objects.find(req.path); obj != objects.end()) {
      answer = {200, obj->second};
    }
  }
  res.status = answer.status;
  if (answer.declareLength) {
    res.set_content(answer.body, "application/octet-stream");
    return;
  }
  // The provider runs after this function has returned, so it shares ownership of the body instead
  // of referring to the local answer.
  auto body = std::make_shared<std::string>(answer.body);
  res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
    sink.write(body->data(), body->size());
    sink.done();
    return true;
  });
}

ObjectStore::ObjectStore() : state_(std::make_unique<State>()) {
  const testkit::TestAuthority authority;
  state_->caFile = authority.caPath();
  state_->server =
      std::make_unique<httplib::SSLServer>(authority.certificatePath().c_str(), authority.keyPath().c_str());
  if (!state_->server->is_valid()) throw std::runtime_error("object store: TLS set-up failed");
  // The raw State pointer stays valid while requests run, because the destructor joins the loop
  // before state_ is released.
  auto handler = [s = state_.get()](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
  state_->server->Get(".*", handler);
  state_->server->Put(".*", handler);
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("object store: cannot listen");
  state_->thread = startListening(*state_->server);
}

ObjectStore::~ObjectStore() {
  // The stop must come first: the join waits for the accept loop to end.
  state_->server->stop();
  state_->thread.join();
}

std::string ObjectStore::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + path;
}

const std::string& ObjectStore::caFile() const { return state_->caFile; }

void ObjectStore::put(const std::string& path, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->objects[path] = std::move(body);
}

void ObjectStore::answer(const std::string& path, StoredAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->answers[path] = std::move(answer);
}

std::optional<std::string> ObjectStore::object(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(path);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedRequest> ObjectStore::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace fakes
