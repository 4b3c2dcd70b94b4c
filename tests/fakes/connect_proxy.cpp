/*
 * Runs a loopback CONNECT proxy that records the target each client names but connects every
 * tunnel to one fixed local port. An acceptor thread gives each client a thread of its own, which
 * reads the request, dials, sends the configured reply and then relays bytes. All of these threads
 * also poll one wake pipe. The destructor writes a byte that nobody reads, so the pipe stays
 * readable and ends them all.
 */
#include "fakes/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/one_connection_server.h"

namespace fakes {

namespace {

// The limit is tested before each read, so a head can exceed it by up to one 4096-byte chunk.
constexpr size_t kMaxHeadBytes = 16384;

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The threads hold a plain pointer to this, so it lives on the heap at a fixed address until the
// destructor has joined them.
struct ConnectProxy::State {
  int listenFd = -1;
  int port = 0;
  int targetPort = 0;
  std::string established;
  int wake[2] = {-1, -1};  // written once on shutdown; every poll watches it
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::thread> tunnels;
  std::vector<std::string> targets;

  // False when woken for shutdown or the fd failed.
  bool waitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // Any event on the descriptor counts, a hang-up included, and the caller's next call then
    // meets the end or error. A wake-up takes precedence over waiting data.
    return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }

  void acceptLoop() {
    while (waitReadable(listenFd)) {
      const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu);
      tunnels.emplace_back([this, client] {
        // serve returns from several places, so the client is closed here, once for all of them.
        serve(client);
        ::close(client);
      });
    }
  }

  // Reads the request head; returns it and leaves what followed in rest.
  bool readHead(int client, std::string& head, std::string& rest) const {
    std::string buffer;
    char chunk[4096];
    // The blank line may be split between two reads, so the whole buffer is searched each time.
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes || !waitReadable(client)) return false;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const size_t end = buffer.find("\r\n\r\n") + 4;
    head = buffer.substr(0, end);
    // A client may send tunnel data without waiting for the reply; those bytes must not be lost.
    rest = buffer.substr(end);
    return true;
  }

  void serve(int client) {
    std::string head, rest;
    if (!readHead(client, head, rest)) return;
    const std::string line = head.substr(0, head.find("\r\n"));
    if (!line.starts_with("CONNECT ")) {
      sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    {
      // The block releases the lock before the dialling and relaying, which can last as long as
      // the tunnel. A target is recorded even if the dial then fails.
      std::lock_guard lock(mu);
      // In "CONNECT a.example:443 HTTP/1.1" the target starts at 8 and the next space is at 21, so
      // 13 characters are taken.
      targets.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
    const int upstream = connectLoopback(targetPort);
    if (upstream < 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The early bytes go upstream before the relay starts, which keeps the client's data in order.
    if (sendAll(client, established) && sendAll(upstream, rest)) {
      pump(client, upstream);
    }
    ::close(upstream);
  }

  // Copies bytes both ways until either side ends or the proxy stops.
  void pump(int a, int b) const {
    char chunk[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        // Index 1 - i is the opposite side. An end or error on either side stops both directions.
        if (n <= 0 || !sendAll(fds[1 - i].fd, std::string_view(chunk, static_cast<size_t>(n)))) return;
      }
    }
  }
};

ConnectProxy::ConnectProxy(int targetPort, std::string established) : state_(std::make_unique<State>()) {
  state_->targetPort = targetPort;
  state_->established = std::move(established);
  // The pipe has to exist before the acceptor starts, because its first poll already watches it.
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) throw std::runtime_error("connect proxy: pipe failed");
  state_->listenFd = listenOnLoopback(state_->port, 16, "connect proxy").release();
  state_->acceptor = std::thread([s = state_.get()] { s->acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  (void)!::write(state_->wake[1], "x", 1);
  // The acceptor goes first, since it is the thread that adds tunnels to the list.
  state_->acceptor.join();
  // The acceptor has ended, so the list no longer grows.
  for (auto& t : state_->tunnels) t.join();
  // The descriptors are closed only after every thread that polls them has ended.
  for (int fd : {state_->listenFd, state_->wake[0], state_->wake[1]}) ::close(fd);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> ConnectProxy::targets() const {
  // Tunnel threads may still be adding targets, so the list is copied under the lock.
  std::lock_guard lock(state_->mu);
  return state_->targets;
}

}  // namespace fakes
