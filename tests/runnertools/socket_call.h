// One call to a local tool server over its Unix socket, as an agent makes it:
// one line on a fresh connection, then the answer until the server closes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace runnertools::testing {

inline std::string callOnce(const std::string& socketPath, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << socketPath << ": " << std::strerror(errno);
  EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// The line a server sends when it refuses a request, line feed included.
inline std::string refusalLine(std::string_view code, std::string_view message, std::string_view id = "",
                               std::string_view tool = "") {
  return std::string(R"({"protocol_version":"runner-local-tools-v2","request_id":")") + std::string(id) +
         R"(","success":false,"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","retryable":false},"audit":{"tool_name":")" + std::string(tool) +
         R"(","success":false,"duration_ms":0,"result_bytes":0}})" + "\n";
}

}  // namespace runnertools::testing
