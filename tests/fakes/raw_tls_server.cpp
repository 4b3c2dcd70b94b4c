/*
 * Accepts loopback TLS connections one at a time on a background thread and passes each to the
 * test's callback after the handshake. The callback works through a peer object that only borrows
 * the SSL and the socket, so it must not be kept once the callback returns.
 */
#include "fakes/raw_tls_server.h"

#include "fakes/one_connection_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>

namespace fakes {

std::string RawTlsPeer::readRequestHead() {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(static_cast<SSL*>(ssl_), buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  return head;
}

// In OpenSSL's default mode a blocking SSL_write reports success only once all the bytes are
// written, so any other count means failure.
bool RawTlsPeer::sendRecord(std::string_view bytes) {
  return SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

// One call sends the alert without waiting for the client's own.
void RawTlsPeer::closeNotify() { (void)SSL_shutdown(static_cast<SSL*>(ssl_)); }

RawTlsServer::RawTlsServer(const testkit::TestAuthority& authority, std::function<void(RawTlsPeer&)> serve)
    : listener_(listenOnLoopback(port_, 1, "raw tls server")) {
  // The thread's lambda holds a copy, which keeps the context alive after the constructor returns.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), authority.certificatePath().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), authority.keyPath().c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("raw tls server: bad certificate");
  }
  // No session tickets: the records a test sends are the only ones after the handshake.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  thread_ = std::thread([this, ctx, serve = std::move(serve)] {
    // A write to a client that hung up must not kill the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The destructor shuts the listener down, which makes accept4 fail and ends the loop here.
      if (!client) return;
      // Declared after client, so it is freed before the socket closes. SSL_free sends no alert.
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
      SSL_set_fd(ssl.get(), client.get());
      // A failed handshake gives up this connection only; the next one is still accepted.
      if (SSL_accept(ssl.get()) != 1) continue;
      RawTlsPeer peer(ssl.get(), client.get());
      serve(peer);
    }
  });
}

RawTlsServer::~RawTlsServer() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

std::string RawTlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace fakes
