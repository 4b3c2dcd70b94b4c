#include "cmd/print_json.h"

#include <errno.h>
#include <unistd.h>

#include <ostream>

#include "base/oserror.h"

namespace cmd {
namespace {

base::Result<> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("write", "/dev/stdout", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<> writeOutput(const IO& io, std::string_view bytes) {
  io.out.flush();  // whatever the command wrote before stays ahead
  if (io.outFd >= 0) return writeAll(io.outFd, bytes);
  io.out << bytes;
  io.out.flush();
  if (!io.out) return base::fail("write error");
  return {};
}

}  // namespace

base::Result<> printJSONValue(const IO& io, const base::json::Value& value) {
  return base::wrap("encode output", [&]() -> base::Result<> {
    const auto text = TRY(base::json::encode(value, {.indent = "  ", .newline = base::json::FinalNewline::Append}));
    return writeOutput(io, text);
  });
}

}  // namespace cmd
