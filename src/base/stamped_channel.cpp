#include "base/stamped_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/oserror.h"

namespace base {
namespace {

// Keeps the writer off 0-2, so that a child's dup2 onto them clears
// close-on-exec.
Result<> moveChannelAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(syscallError("fcntl", errno));
  fd.reset(moved);
  return {};
}

// recvmsg into size bytes of text; the stamp, if any, into sender.
ssize_t receiveInto(int reader, std::string& text, pid_t& sender, bool& stamped, int flags) {
  iovec iov{text.data(), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(reader, &msg, flags | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      sender = cred.pid;
      stamped = true;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Descriptors nobody asked for: closed at once.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
  return n;
}

}  // namespace

Result<StampedChannel> makeStampedChannel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(syscallError("socketpair", errno));
  }
  StampedChannel channel{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Set before the writer is handed out: every message is then stamped.
  const int on = 1;
  if (::setsockopt(channel.reader.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return fail(syscallError("setsockopt", errno));
  }
  TRY(moveChannelAboveStdio(channel.reader));
  TRY(moveChannelAboveStdio(channel.writer));
  return channel;
}

std::optional<StampedMessage> receiveStamped(int reader, ReceiveMode mode) {
  const int wait = mode == ReceiveMode::Pending ? MSG_DONTWAIT : 0;
  StampedMessage message;
  bool stamped = false;
  // The size first (MSG_TRUNC gives a message's whole length), then the
  // message itself.
  std::string probe;
  const ssize_t size = receiveInto(reader, probe, message.sender, stamped, wait | MSG_PEEK | MSG_TRUNC);
  if (size < 0) return std::nullopt;
  // The end of the stream reads empty and unstamped; an empty message
  // carries its stamp.
  if (size == 0 && !stamped) return std::nullopt;
  message.text.resize(static_cast<size_t>(size));
  stamped = false;
  message.sender = 0;
  const ssize_t got = receiveInto(reader, message.text, message.sender, stamped, MSG_DONTWAIT);
  if (got < 0) return std::nullopt;
  message.text.resize(static_cast<size_t>(std::min(got, size)));
  if (!stamped) message.sender = 0;
  return message;
}

}  // namespace base
