// A loopback fake of the core API's webhook relay: the redirect list, a
// queue of poll answers (then "[]"), and acknowledgements answered from a
// queue of statuses (then 200) and recorded with their bodies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/http_server.h"

namespace fakes {

struct RelayAck {
  std::string redirect;  // the path segments as sent (escaped)
  std::string event;
  std::string body;
};

class FakeRelayService {
 public:
  FakeRelayService();

  std::string url() const { return server_.url(); }
  HttpServer& server() { return server_; }

  // The answer of GET /api/app/hook/redirects (default: 200 "[]").
  void setRedirects(Reply reply);
  // Poll answers in order; once they are used up every poll gets "[]".
  void queuePoll(Reply reply);
  void queuePollBody(std::string json) { queuePoll(Reply::json(200, std::move(json))); }
  // Statuses of the next acknowledgements (e.g. {500, 503}); then 200.
  void queueAckStatuses(std::deque<int> statuses);

  std::vector<RelayAck> acks() const;
  std::vector<RecordedRequest> polls() const;
  // Waits until n acknowledgements (answered with any status) arrived.
  bool waitForAcks(size_t n, std::chrono::milliseconds timeout) const;

 private:
  Reply answer(const RecordedRequest& req);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Reply redirects_ = Reply::json(200, "[]");
  std::deque<Reply> polls_;
  std::deque<int> ackStatuses_;
  std::vector<RelayAck> acks_;
  std::vector<RecordedRequest> pollRequests_;
  HttpServer server_;
};

}  // namespace fakes
