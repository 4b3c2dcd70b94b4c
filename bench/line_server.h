// Reference servers for the local tool benchmarks: a Unix-socket line
// server on one thread, the echo of each request, and a minimal tool server
// that makes the checks a tool call must pass and nothing else.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "runnertools/executor.h"
#include "unix_round_trip.h"

namespace bench {

// Listens on a Unix socket and, on one thread, answers each connection in
// turn: reads its first line (at most readLimit bytes), sends what answer
// makes of it, and closes it.
class LineServer {
 public:
  using Answer = std::function<std::string(std::string_view line)>;

  LineServer(const std::string& path, size_t readLimit, Answer answer)
      : path_(path), readLimit_(readLimit), answer_(std::move(answer)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 64);
    thread_ = std::thread([this] { serve(); });
  }
  ~LineServer() {
    stop_ = true;
    (void)connectTo(path_);  // unblocks accept; closed at once, so the read ends too
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string line;
      char buffer[4096];
      for (ssize_t n; line.size() < readLimit_ && line.find('\n') == std::string::npos &&
                      (n = ::read(client.get(), buffer, std::min(sizeof buffer, readLimit_ - line.size()))) > 0;) {
        line.append(buffer, static_cast<size_t>(n));
      }
      if (const size_t end = line.find('\n'); end != std::string::npos) line.resize(end + 1);
      const std::string answer = answer_(line);
      ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  std::string path_;
  size_t readLimit_;
  Answer answer_;
  base::UniqueFd listener_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Answers each connection with the line it sent.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path)
      : server_(path, std::numeric_limits<size_t>::max(), [](std::string_view line) { return std::string(line); }) {}

 private:
  LineServer server_;
};

// Answers each connection's line with the checks a tool call must pass and
// nothing else: framing, strict decoding, the token, the replay guard, then
// the executor's policy gate and the tool.
class MinimalServer {
 public:
  MinimalServer(const std::string& path, std::string token, std::shared_ptr<runnertools::Executor> executor)
      : token_(std::move(token)),
        executor_(std::move(executor)),
        server_(path, static_cast<size_t>(executor_->policy().MaxRequestBytes) + 1, [this](std::string_view line) {
          return runnertools::encodeResponseLine(respond(line), executor_->policy().MaxResponseBytes);
        }) {}

 private:
  runnertools::Response respond(std::string_view line) {
    auto request = runnertools::decodeRequestLine(line, executor_->policy().MaxRequestBytes);
    if (!request) return std::move(request.error());
    runnertools::Response response;
    response.ProtocolVersion = std::string(runnertools::kProtocolVersion);
    response.RequestID = request->RequestID;
    response.Audit.ToolName = request->ToolName;
    unsigned char difference = request->Authorization.size() == token_.size() ? 0 : 1;
    for (size_t i = 0; i < token_.size() && i < request->Authorization.size(); ++i) {
      difference |= static_cast<unsigned char>(request->Authorization[i] ^ token_[i]);
    }
    if (!request->validate() || difference != 0 || !seen_.insert(request->RequestID).second) {
      response.Error = runnertools::kAuthorizationRejected.toResponseError();
      return response;
    }
    auto arguments = base::json::encode(request->Arguments);
    auto result = executor_->execute(base::Context::background(), request->ToolName, arguments ? *arguments : "");
    if (!result) {
      response.Error = runnertools::ResponseError{result.error().Code, result.error().Message, false};
      return response;
    }
    response.Success = true;
    response.Audit.Success = true;
    response.Audit.ResultBytes = runnertools::resultBytes(*result);
    response.Result = std::move(*result);
    return response;
  }

  std::string token_;
  std::shared_ptr<runnertools::Executor> executor_;
  std::set<std::string> seen_;
  LineServer server_;  // last: its thread stops before the rest goes
};

}  // namespace bench
