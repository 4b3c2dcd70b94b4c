/*
 * Opens a plain loopback listener, serves a single accepted connection on a background thread, and
 * offers blocking helpers to read a request head and send bytes. The constructor listens before it
 * starts the thread, so a client can connect as soon as it returns.
 */
#include "fakes/one_connection_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>

namespace fakes {

// Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one; port
// is written only on success.
base::UniqueFd listenOnLoopback(int& port, int backlog, const std::string& who) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      ::listen(listener.get(), backlog) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error(who + " cannot listen");
  }
  port = ntohs(addr.sin_port);
  return listener;
}

OneConnectionServer::OneConnectionServer(std::function<void(int client)> serve)
    : listener_(listenOnLoopback(port_, 1, "one connection server")) {
  thread_ = std::thread([this, serve = std::move(serve)] {
    base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) serve(client.get());
  });
}

OneConnectionServer::~OneConnectionServer() {
  // A shut-down listener wakes an accept that still waits.
  ::shutdown(listener_.get(), SHUT_RDWR);
  wait();
}

std::string OneConnectionServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Joins at most once, so the destructor may follow a test's own call.
void OneConnectionServer::wait() {
  if (thread_.joinable()) thread_.join();
}

std::string readRequestHead(int client) {
  std::string head;
  char buffer[4096];
  // Searches the whole head each time, since the blank line may straddle two reads. Bytes past it
  // that came along are returned too.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part: 10 bytes given and 4 taken leave 6 for the next turn.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace fakes
