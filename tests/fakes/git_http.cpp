/*
 * Answers Git clients by running `git http-backend` as a CGI program for each admitted request. A
 * request is recorded first, then checked against the expected Authorization value, so refused
 * ones show up in requests() too. What passes goes to the backend as environment variables and
 * stdin, and the CGI output is parsed back into a Reply. Handlers run on the listener's threads,
 * so the record is kept under a mutex.
 */
#include "fakes/git_http.h"

#include <httplib.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/process.h"
#include "fakes/listen_thread.h"

namespace fakes {
namespace {

// Runs the CGI program for one request and turns its answer into a reply.
Reply serveBackend(const std::string& root, const RecordedRequest& request) {
  base::ProcessOptions p;
  p.argv = {"git", "http-backend"};
  // GIT_HTTP_EXPORT_ALL serves repositories that have no git-daemon-export-ok file. The two
  // GIT_CONFIG variables keep the machine's own Git settings out. REMOTE_USER marks the request as
  // authenticated, which http-backend wants by default before it accepts a push.
  p.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin",
      "GIT_PROJECT_ROOT=" + root,
      "GIT_HTTP_EXPORT_ALL=1",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "REQUEST_METHOD=" + request.method,
      "PATH_INFO=" + request.path,
      "QUERY_STRING=" + request.query,
      "CONTENT_TYPE=" + request.header("Content-Type"),
      "CONTENT_LENGTH=" + std::to_string(request.body.size()),
      "GIT_PROTOCOL=" + request.header("Git-Protocol"),
      "REMOTE_USER=fake",
      "REMOTE_ADDR=127.0.0.1",
  };
  p.stdinData = request.body;
  p.stdoutLimit = 64 << 20;
  auto result = base::runProcess(base::Context::background(), p);
  // A program that did not run reports its error text; one that ran and failed reports its stderr.
  if (!result || !result->success()) return Reply{500, result ? result->stderrData : result.error().text()};
  const std::string& out = result->stdoutData;
  // The first blank line ends the CGI headers, with CRLF or bare LF line ends. For "Status: 404
  // Not Found\r\n\r\nx", end is 21 and the body starts at 25.
  size_t end = out.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = out.find("\n\n");
    skip = 2;
  }
  Reply reply;
  reply.body = end == std::string::npos ? "" : out.substr(end + skip);
  // Without a blank line the whole output is read as headers and the body stays empty.
  std::string_view headers = std::string_view(out).substr(0, end == std::string::npos ? out.size() : end);
  while (!headers.empty()) {
    const size_t eol = headers.find('\n');
    std::string_view line = headers.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      // Status is the CGI way to set the response code and is not passed on as a header; stoi
      // reads "404 Not Found" as 404. Without it the Reply keeps its default of 200.
      if (name == "Status") {
        reply.status = std::stoi(value);
      } else if (name == "Content-Type") {
        reply.contentType = value;
      } else {
        reply.headers.emplace_back(name, value);
      }
    }
    if (eol == std::string_view::npos) break;
    headers.remove_prefix(eol + 1);
  }
  return reply;
}

}  // namespace

struct GitHttpServer::State {
  std::string root;
  std::string authorization;
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;

  Reply answer(const RecordedRequest& request) {
    if (!authorization.empty() && request.header("Authorization") != authorization) {
      Reply challenge{401, "authentication required\n"};
      challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"git\"");
      return challenge;
    }
    return serveBackend(root, request);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const RecordedRequest rec = RecordedRequest::from(req);
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(rec);
    }
    // Runs after the lock is released, so a slow backend holds up neither other requests nor
    // requests().
    const Reply reply = answer(rec);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name.c_str(), value);
    res.set_content(reply.body, reply.contentType.c_str());
  }
};

GitHttpServer::GitHttpServer(std::string root, GitHttpOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.root = std::move(root);
  // User "git" with token "abc" gives "Basic Z2l0OmFiYw==". Left empty, authorization turns the
  // check in answer() off.
  if (!options.token.empty()) s.authorization = "Basic " + base::encodeBase64(options.user + ":" + options.token);
  s.tls = !options.certificatePath.empty();
  if (s.tls) {
    s.server = std::make_unique<httplib::SSLServer>(options.certificatePath.c_str(), options.keyPath.c_str());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // Git's requests come compressed; the backend reads the encoding itself.
  s.server->set_payload_max_length(64 << 20);
  // On a loaded machine Git may think (pack, ask for the credential) for
  // longer than five seconds between two requests or two writes of one: the
  // connection it kept alive must not be closed under it meanwhile.
  s.server->set_keep_alive_timeout(60);
  s.server->set_read_timeout(std::chrono::seconds(60));
  s.server->set_write_timeout(std::chrono::seconds(60));
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.port = s.server->bind_to_any_port("127.0.0.1");
  // An SSLServer is not valid when its certificate or key fails to load. Throwing here comes
  // before the thread starts, so there is none to join.
  if (s.port <= 0 || !s.server->is_valid()) throw std::runtime_error("git http fake cannot listen");
  s.thread = startListening(*s.server);
}

GitHttpServer::~GitHttpServer() {
  // stop() makes the listening thread return; joining first would wait forever.
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string GitHttpServer::baseURL() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

std::string GitHttpServer::host() const { return "127.0.0.1:" + std::to_string(state_->port); }

int GitHttpServer::port() const { return state_->port; }

std::vector<RecordedRequest> GitHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

}  // namespace fakes
