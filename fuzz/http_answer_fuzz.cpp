// Arbitrary bytes as a server's answer on a connection: the head, then the
// body in the framing the head chose (length, chunked or until the close).
// The bytes reach the reader through a real socket, as a server's do. No
// framing may hand out more bytes than the server sent.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/context.h"
#include "base/http_conn.h"
#include "base/http_wire.h"

namespace {

namespace http = base::http::internal;

void check(bool condition) {
  if (!condition) std::abort();
}

bool send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void readAnswer(std::string_view answer, std::string_view method) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The fuzzer's inputs are far below the socket's buffer, so one write and
  // a shut side stand for a server that sent them and closed.
  const bool sent = send(fds[1], answer);
  ::close(fds[1]);
  if (!sent) {
    ::close(fds[0]);
    return;
  }
  http::Conn conn(fds[0], "fuzz");  // owns fds[0]
  const auto ctx = base::Context::background();
  http::Waiter waiter(ctx, base::Clock::now() + std::chrono::seconds(5));
  bool received = false;
  auto head = http::readResponseHead(waiter, conn, received);
  if (!head) return;
  check(received && head->status >= 100 && head->status <= 999);
  auto framing = http::bodyFraming(method, *head);
  if (!framing) return;
  size_t delivered = 0;
  (void)http::readBody(waiter, conn, *framing, [&](std::string_view piece) {
    delivered += piece.size();
    return true;
  });
  check(delivered <= answer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  readAnswer(answer, "GET");
  readAnswer(answer, "HEAD");
  return 0;
}
