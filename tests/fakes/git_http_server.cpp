/*
 * Serves the files of a bare repository straight from disk, running Git only to refresh the
 * listings that dumb HTTP clients start from. The constructor refreshes once, so the repository
 * must exist by then.
 */
#include "fakes/git_http_server.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/process.h"

namespace fakes {

FakeGitHttpServer::FakeGitHttpServer(std::string bareRepository, std::string authorization)
    : repository_(std::move(bareRepository)), authorization_(std::move(authorization)) {
  server_.on("GET", "*", [this](const RecordedRequest& r) { return serve(r); });
  refresh();
}

void FakeGitHttpServer::refresh() const {
  base::ProcessOptions p;
  p.argv = {"git", "-C", repository_, "update-server-info"};
  auto ran = base::runProcess(base::Context::background(), p);
  if (!ran || !ran->success()) throw std::runtime_error("git update-server-info failed");
}

Reply FakeGitHttpServer::serve(const RecordedRequest& request) const {
  // The whole value is compared, scheme included and case-sensitive.
  if (request.header("Authorization") != authorization_) {
    Reply challenge{.status = 401, .body = "authentication required\n"};
    challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"git\"");
    return challenge;
  }
  if (request.path.find("..") != std::string::npos) return Reply{.status = 404, .body = "not found\n"};
  // The path brings its own leading slash: "/tmp/r.git" and "/info/refs" open
  // "/tmp/r.git/info/refs".
  std::ifstream in(repository_ + request.path, std::ios::binary);
  if (!in) return Reply{.status = 404, .body = "not found\n"};
  std::ostringstream body;
  body << in.rdbuf();
  return Reply{.status = 200, .body = body.str(), .contentType = "application/octet-stream"};
}

}  // namespace fakes
