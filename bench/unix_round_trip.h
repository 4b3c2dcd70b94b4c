// One call to a line server on a Unix socket, as an agent makes a local
// tool call: a request line on a fresh connection, then the answer until
// the server closes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/files.h"

namespace bench {

// A connection to the socket at path; empty when it failed.
inline base::UniqueFd connectTo(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

// Sends line on a new connection and reads until the peer closes it; empty
// when the connection or the send failed.
inline std::string roundTrip(const std::string& path, const std::string& line) {
  base::UniqueFd fd = connectTo(path);
  if (!fd) return "";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
  std::string answer;
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

}  // namespace bench
