#include "logging/line_writer.h"

#include "base/utf8.h"
#include "logging/logger.h"
#include "solvy/correlation.h"
#include "solvy/sink.h"

namespace logging {
namespace {

// White space as the runtime's texts may hold it: ASCII and the Unicode
// space characters.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto d = base::utf8::decode(s, i);
    if (!d.valid || !isSpace(d.rune)) return false;
    i += d.width;
  }
  return true;
}

}  // namespace

LineWriter::LineWriter(std::string stream, std::string level) : stream_(std::move(stream)), level_(std::move(level)) {}

size_t LineWriter::Write(std::string_view data) {
  if (!attachedSink()) return data.size();
  remainder_.append(data);
  std::string_view pending = remainder_;
  for (size_t lf; (lf = pending.find('\n')) != std::string_view::npos; pending.remove_prefix(lf + 1)) {
    emit(pending.substr(0, lf));
  }
  for (; pending.size() > kMaxLineBytes; pending.remove_prefix(kMaxLineBytes)) {
    emit(pending.substr(0, kMaxLineBytes));
  }
  remainder_.erase(0, remainder_.size() - pending.size());
  return data.size();
}

void LineWriter::Close() {
  if (remainder_.empty()) return;
  emit(remainder_);
  remainder_.clear();
}

void LineWriter::emit(std::string_view line) const {
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (isBlank(line)) return;
  auto sink = attachedSink();
  if (!sink) return;
  solvy::LogRecord record;
  record.source = "agent-runner";
  record.service = "quarnel-agent-runner";
  record.level = level_;
  record.message = line;
  record.context = solvy::Context();
  record.context.insert_or_assign("stream", stream_);
  record.operation = stream_;
  sink->Log(std::move(record));
}

}  // namespace logging
