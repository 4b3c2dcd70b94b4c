/*
 * Answers the webhook relay's redirect list, event polls and acknowledgements from replies the
 * test sets beforehand. One catch-all handler routes by method and path segments, records polls
 * and acknowledgements, and takes the next queued reply or falls back to a default. A mutex guards
 * the queues and records shared with the test, and a condition variable wakes a test that waits
 * for acknowledgements.
 */
#include "fakes/relay_service.h"

namespace fakes {

namespace {

constexpr std::string_view kRedirects = "/api/app/hook/redirects";

// "<redirect>/events" or "<redirect>/events/<event>/acknowledge" below the
// redirect list, split into its segments.
std::vector<std::string> segmentsBelow(std::string_view path) {
  // The path must start with kRedirects. A rest of "/r1/events" gives {"r1", "events"}; a trailing
  // slash adds an empty last segment, which then matches no route.
  std::vector<std::string> out;
  path.remove_prefix(kRedirects.size());
  while (path.starts_with('/')) {
    path.remove_prefix(1);
    const auto end = std::min(path.find('/'), path.size());
    out.emplace_back(path.substr(0, end));
    path.remove_prefix(end);
  }
  return out;
}

}  // namespace

// server_ is declared last in the class, so it is built after the state its handler uses and
// destroyed before it.
FakeRelayService::FakeRelayService() {
  server_.on("*", "*", [this](const RecordedRequest& req) { return answer(req); });
}

void FakeRelayService::setRedirects(Reply reply) {
  std::lock_guard lock(mu_);
  redirects_ = std::move(reply);
}

void FakeRelayService::queuePoll(Reply reply) {
  std::lock_guard lock(mu_);
  polls_.push_back(std::move(reply));
}

// Appends, so statuses queued earlier are used first.
void FakeRelayService::queueAckStatuses(std::deque<int> statuses) {
  std::lock_guard lock(mu_);
  ackStatuses_.insert(ackStatuses_.end(), statuses.begin(), statuses.end());
}

std::vector<RelayAck> FakeRelayService::acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

std::vector<RecordedRequest> FakeRelayService::polls() const {
  std::lock_guard lock(mu_);
  return pollRequests_;
}

bool FakeRelayService::waitForAcks(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return acks_.size() >= n; });
}

Reply FakeRelayService::answer(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  if (!req.path.starts_with(kRedirects)) return Reply{.status = 404, .body = "404 page not found\n"};
  const auto segments = segmentsBelow(req.path);
  if (req.method == "GET" && segments.empty()) return redirects_;
  if (req.method == "GET" && segments.size() == 2 && segments[1] == "events") {
    pollRequests_.push_back(req);
    if (polls_.empty()) return Reply::json(200, "[]");
    Reply reply = std::move(polls_.front());
    polls_.pop_front();
    return reply;
  }
  if (req.method == "POST" && segments.size() == 4 && segments[1] == "events" && segments[3] == "acknowledge") {
    // Recorded before the reply is returned, so a waiting test may wake before the client has its
    // answer.
    acks_.push_back({segments[0], segments[2], req.body});
    cv_.notify_all();
    int status = 200;
    if (!ackStatuses_.empty()) {
      status = ackStatuses_.front();
      ackStatuses_.pop_front();
    }
    return Reply::json(status, status < 400 ? R"({"acknowledged":true})" : R"({"error":"refused"})");
  }
  return Reply{.status = 404, .body = "404 page not found\n"};
}

}  // namespace fakes
