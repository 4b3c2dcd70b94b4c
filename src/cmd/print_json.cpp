#include "cmd/print_json.h"

#include <ostream>

#include "base/files.h"

namespace cmd {
namespace {

base::Result<> writeOutput(const IO& io, std::string_view bytes) {
  io.out.flush();  // whatever the command wrote before stays ahead
  if (io.outFd >= 0) return base::wrapped("write /dev/stdout", base::writeAll(io.outFd, bytes));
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
