/*
 * Plays a small part of the Kubernetes API over TLS: applying, reading and deleting objects, and
 * reading a pod's log. One handler records each request, then picks the answer by method and path
 * from values that the set methods may change between requests. The Authorization header is
 * recorded but never checked, so tests must assert it themselves.
 */
#include "fakes/kubernetes_api.h"

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/listen_thread.h"
#include "testkit/test_authority.h"

namespace fakes {

struct FakeKubernetes::State {
  std::string caPath;
  std::string tokenPath;
  std::string tokenValue = "fake-service-account-token.0123456789";
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards the fields below, which server threads share with the test. Those above are set by the
  // constructor and read without it.
  mutable std::mutex mu;
  std::vector<KubernetesRequest> requests;
  std::vector<std::string> phases;
  size_t podReads = 0;
  std::string uid = "pod-uid-1";
  std::vector<std::string> imageIDs;
  std::string log = "talvendo-environment-verification-v1\n";
  int logStatus = 200;
  int deleteStatus = 200;
  int applyStatus = 201;
  std::string rawPodBody;

  // Must be called with mu held, as it advances podReads. Phases {"Pending", "Succeeded"} answer
  // reads 1, 2 and 3 with Pending, Succeeded, Succeeded: the last one repeats. Without phases it
  // is Pending. A raw body replaces all this and does not count as a read.
  std::string podBody() {
    if (!rawPodBody.empty()) return rawPodBody;
    std::string phase = "Pending";
    if (!phases.empty()) phase = phases[std::min(podReads, phases.size() - 1)];
    ++podReads;
    std::string statuses;
    // Each image ID becomes one container status, and every one is named "verify".
    for (const auto& id : imageIDs) {
      statuses += std::string(statuses.empty() ? "" : ",") + R"({"name":"verify","imageID":")" + id + R"("})";
    }
    return R"({"kind":"Pod","metadata":{"name":"x","uid":")" + uid + R"("},"status":{"phase":")" + phase +
           R"(","containerStatuses":[)" + statuses + "]}}";
  }
};

namespace {

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

}  // namespace

FakeKubernetes::FakeKubernetes(const std::string& dir) : state_(std::make_unique<State>()) {
  const testkit::TestAuthority authority;
  state_->caPath = authority.caPath();
  state_->tokenPath = dir + "/token";
  // The file ends in a newline that token() leaves out, so a client has to strip it to send the
  // same value.
  writeText(state_->tokenPath, state_->tokenValue + "\n");
  state_->server =
      std::make_unique<httplib::SSLServer>(authority.certificatePath().c_str(), authority.keyPath().c_str());
  if (!state_->server->is_valid()) throw std::runtime_error("fake Kubernetes TLS server is not valid");
  State* s = state_.get();
  auto handler = [s](const httplib::Request& req, httplib::Response& res) {
    // Held for the whole handler, so one answer never mixes old and new settings.
    std::lock_guard lock(s->mu);
    s->requests.push_back({req.method, req.target, req.get_header_value("Content-Type"),
                           req.get_header_value("Authorization"), req.body});
    // Routing uses path, which has no query, while the record keeps the full target. A log read
    // with "?container=verify" therefore still ends in "/log".
    const bool pod = req.path.find("/pods/") != std::string::npos;
    // Method comes before path, so the apply and delete statuses hold for every kind of object.
    if (req.method == "PATCH") {
      res.status = s->applyStatus;
      res.set_content("{}", "application/json");
    } else if (req.method == "DELETE") {
      res.status = s->deleteStatus;
      res.set_content("{}", "application/json");
    } else if (pod && req.path.ends_with("/log")) {
      // Tested before the plain pod read, since a log path contains "/pods/" as well.
      res.status = s->logStatus;
      res.set_content(s->log, "text/plain");
    } else if (pod) {
      res.set_content(s->podBody(), "application/json");
    } else {
      res.set_content(R"({"kind":"NetworkPolicy"})", "application/json");
    }
  };
  state_->server->Get(".*", handler);
  state_->server->Patch(".*", handler);
  state_->server->Delete(".*", handler);
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("fake Kubernetes cannot listen");
  state_->thread = startListening(*state_->server);
}

FakeKubernetes::~FakeKubernetes() {
  // The handler holds a raw pointer to State, so the thread must have ended before state_ is
  // destroyed.
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeKubernetes::baseURL() const { return "https://127.0.0.1:" + std::to_string(state_->port); }
int FakeKubernetes::port() const { return state_->port; }
const std::string& FakeKubernetes::caPath() const { return state_->caPath; }
const std::string& FakeKubernetes::tokenPath() const { return state_->tokenPath; }
std::string FakeKubernetes::token() const { return state_->tokenValue; }

void FakeKubernetes::setPodPhases(std::vector<std::string> phases) {
  std::lock_guard lock(state_->mu);
  // podReads is not reset: a list set after two reads is entered at index 2, or at its last phase
  // if shorter.
  state_->phases = std::move(phases);
}
void FakeKubernetes::setPodUID(std::string uid) {
  std::lock_guard lock(state_->mu);
  state_->uid = std::move(uid);
}
void FakeKubernetes::setImageIDs(std::vector<std::string> imageIDs) {
  std::lock_guard lock(state_->mu);
  state_->imageIDs = std::move(imageIDs);
}
void FakeKubernetes::setLog(std::string log, int status) {
  std::lock_guard lock(state_->mu);
  // Text and status change under one lock, so no log read sees only one of them updated.
  state_->log = std::move(log);
  state_->logStatus = status;
}
void FakeKubernetes::setDeleteStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->deleteStatus = status;
}
void FakeKubernetes::setApplyStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->applyStatus = status;
}
void FakeKubernetes::setRawPodBody(std::string body) {
  std::lock_guard lock(state_->mu);
  // An empty string brings back the generated pod body.
  state_->rawPodBody = std::move(body);
}
std::vector<KubernetesRequest> FakeKubernetes::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace fakes
