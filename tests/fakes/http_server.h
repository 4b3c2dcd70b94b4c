// A loopback HTTP server for tests: it answers from a script set per method
// and path, records every request it gets, and can delay or stall an answer.
// It listens on 127.0.0.1 with an ephemeral port, and optionally on a Unix
// socket too. Fakes of the platform's services build on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string path;                                          // raw (as escaped), without the query
  std::string query;                                         // raw, without the '?'
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name
  std::string body;
  int remotePort = 0;  // tells apart the connections requests came on

  // The request as the fakes' server library received it.
  static RecordedRequest from(const httplib::Request& req);

  // The first value of name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

enum class Stall {
  None,
  BeforeHeaders,  // nothing is sent until the server stops
  InBody,         // headers and `body` are sent, then the rest never comes
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is sent
  Stall stall = Stall::None;
  bool chunked = false;  // no Content-Length: the client learns the size at the end
  // With chunked, the body is sent this many times in a row: a huge answer
  // without a huge string in every copy of the reply.
  size_t repeat = 1;

  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
};

// Writes reply (status, headers and body, chunked or stalled in the body as
// it says) into res, for every fake that answers with Replies. A body that
// stalls holds its connection until waitForStop returns; a stall before the
// headers is the caller's, which sends nothing.
void writeReply(const Reply& reply, httplib::Response& res, std::function<void()> waitForStop);

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts serving at once. Throws std::runtime_error when it cannot listen.
  HttpServer();
  // Releases stalled answers, then stops and joins every thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  // Also serves on a Unix socket at path (removed again on destruction).
  void listenUnix(const std::string& path);

  // Each request for method and path (without the query) gets reply; method
  // "*" matches any, and path "*" any path not scripted exactly.
  // Unscripted requests get Go's "404 page not found".
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // One-shot replies, used in order before the standing one.
  void once(std::string method, std::string path, Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least n requests arrived; false on timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
