/*
 * Keeps objects by path behind a loopback HTTPS server and lets a test arm one fault for the next
 * PUT and one for the next GET. Each request is first recorded and takes the armed fault of its
 * method in the same step, then the handler acts on that fault or on the stored object. One mutex
 * guards objects, records and both fault slots, because handlers run on httplib's threads while
 * the test reads and arms from its own.
 */
#include "fakes/ranged_object_store.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "fakes/listen_thread.h"

namespace fakes {

namespace {

// One armed misbehaviour; kind decides which other fields count. Reject uses status, and for a PUT
// also body; Redirect carries its Location in body; Cut uses bytes as the limit.
struct Fault {
  enum Kind { None, Reject, Drop, Cut, Redirect } kind = None;
  int status = 0;
  std::string body;
  size_t bytes = 0;
};

}  // namespace

std::string StorageRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalFoldASCII(k, name)) return v;
  }
  return "";
}

struct RangedObjectStore::State {
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, std::string> objects;
  std::vector<StorageRequest> requests;
  Fault nextPut, nextGet;

  State(const testkit::TestAuthority& authority)
      : server(authority.certificatePath().c_str(), authority.keyPath().c_str()) {}

  // Takes the fault out of slot and leaves None behind under the lock that also adds the record,
  // so two requests arriving together cannot both get it.
  Fault record(const httplib::Request& req, Fault& slot) {
    StorageRequest rec{req.method, req.target, {req.headers.begin(), req.headers.end()}, req.body.size()};
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(rec));
    return std::exchange(slot, Fault{});
  }

  void put(const httplib::Request& req, httplib::Response& res) {
    const Fault fault = record(req, nextPut);
    if (fault.kind == Fault::Reject) {
      res.status = fault.status;
      res.set_content(fault.body, "application/xml");
      return;
    }
    if (fault.kind == Fault::Drop) {
      // Declares a 16-byte body but supplies none: the provider's false makes httplib give up on
      // the response and close the connection.
      res.set_content_provider(16, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      objects[req.path] = req.body;
    }
    res.status = 200;
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    const Fault fault = record(req, nextGet);
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The lookup comes before the fault is applied, so a GET of an absent path answers 404 and
      // still uses up the armed fault.
      auto it = objects.find(req.path);
      if (it == objects.end()) {
        res.status = 404;
        return;
      }
      bytes = it->second;
    }
    if (fault.kind == Fault::Reject) {
      res.status = fault.status;
      res.set_content("refused", "text/plain");
      return;
    }
    if (fault.kind == Fault::Redirect) {
      res.status = 307;
      res.set_header("Location", fault.body);
      return;
    }
    // The server library cuts the range out of the provider's object and
    // answers 206 with its Content-Range.
    const size_t limit = fault.kind == Fault::Cut ? fault.bytes : SIZE_MAX;
    // Counts body bytes sent over all calls of the provider. It is shared because the lambda is
    // const and may be copied.
    auto sent = std::make_shared<size_t>(0);
    // Taken before the call below, whose arguments are evaluated in no fixed order and move bytes
    // away.
    const size_t size = bytes.size();
    res.set_content_provider(
        size, "application/octet-stream",
        [bytes = std::move(bytes), limit, sent](size_t offset, size_t length, httplib::DataSink& sink) {
          // room is what the cut still allows, and the min keeps the subtraction from wrapping.
          // With a limit of 10 on a 100-byte object, the first call sends 10 bytes; the second
          // finds room 0 and returns false, which ends the connection early. The count is of bytes
          // sent, not of the offset, so a range starting at 50 would send bytes 50 to 59.
          const size_t room = limit - std::min(limit, *sent);
          const size_t n = std::min({length, room, size_t{1} << 20});
          if (n == 0) return false;
          sink.write(bytes.data() + offset, n);
          *sent += n;
          return true;
        });
  }
};

RangedObjectStore::RangedObjectStore(const testkit::TestAuthority& authority)
    : state_(std::make_unique<State>(authority)) {
  State& s = *state_;
  // 64 MiB; httplib refuses a larger request body.
  s.server.set_payload_max_length(64 << 20);
  s.server.Put(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.put(req, res); });
  s.server.Get(".*", [&s](const httplib::Request& req, httplib::Response& res) { s.get(req, res); });
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0 || !s.server.is_valid()) throw std::runtime_error("object store fake cannot listen");
  s.thread = startListening(s.server);
}

RangedObjectStore::~RangedObjectStore() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string RangedObjectStore::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void RangedObjectStore::putObject(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->objects[path] = std::move(bytes);
}

std::optional<std::string> RangedObjectStore::object(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->objects.find(path);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RangedObjectStore::objectPaths() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : state_->objects) out.push_back(k);
  return out;
}

std::vector<StorageRequest> RangedObjectStore::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

// Each method has a single slot, so arming again before a request arrives replaces the earlier
// fault.
void RangedObjectStore::rejectNextPut(int status, std::string body) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->nextPut = Fault{Fault::Reject, status, std::move(body), 0};
}

void RangedObjectStore::dropNextPut() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->nextPut = Fault{Fault::Drop, 0, "", 0};
}

// With 0 the provider fails on its first call, so no body byte is sent.
void RangedObjectStore::cutNextGetAfter(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->nextGet = Fault{Fault::Cut, 0, "", bytes};
}

void RangedObjectStore::redirectNextGet(std::string location) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->nextGet = Fault{Fault::Redirect, 0, std::move(location), 0};
}

void RangedObjectStore::rejectNextGet(int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->nextGet = Fault{Fault::Reject, status, "", 0};
}

}  // namespace fakes
