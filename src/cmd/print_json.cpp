/*
 * Encodes JSON values and sends the bytes to a command's output, through the descriptor when there
 * is one and else through the stream. printJSONValue encodes the whole value before it writes.
 * JSONPrinter lets the encoder's buffer grow, writes and empties it at each drain that finds
 * kChunk bytes, and needs finish() for the rest.
 */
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

constexpr base::json::Options kLayout = {.indent = "  ", .newline = base::json::FinalNewline::Append};

}  // namespace

base::Result<> printJSONValue(const IO& io, const base::json::Value& value) {
  return base::wrap("encode output", [&]() -> base::Result<> {
    const auto text = TRY(base::json::encode(value, kLayout));
    return writeOutput(io, text);
  });
}

JSONPrinter::JSONPrinter(const IO& io) : io_(io), encoder_(kLayout) {}

base::Result<> JSONPrinter::value(const base::json::Value& value) {
  return base::wrap("encode output", [&]() -> base::Result<> {
    TRY(encoder_.value(value));
    return drain();
  });
}

base::Result<> JSONPrinter::drain() {
  if (encoder_.out().size() < kChunk) return {};
  auto written = base::wrapped("encode output", writeOutput(io_, encoder_.out()));
  // Emptied only after the write, which reads this same buffer, and emptied on failure too.
  encoder_.out().clear();
  return written;
}

base::Result<> JSONPrinter::finish() {
  encoder_.finish();
  auto written = base::wrapped("encode output", writeOutput(io_, encoder_.out()));
  encoder_.out().clear();
  return written;
}

}  // namespace cmd
