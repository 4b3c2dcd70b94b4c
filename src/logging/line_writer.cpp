/*
 * Cuts a stream of bytes into lines and hands each to the attached sink. Write adds to the
 * remainder, emits what is complete and keeps the tail for the next call, so Close must follow the
 * last Write or that tail is lost.
 */
#include "logging/line_writer.h"

#include "base/secrets.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "solvy/correlation.h"
#include "solvy/sink.h"

namespace logging {

LineWriter::LineWriter(std::string stream, std::string level) : stream_(std::move(stream)), level_(std::move(level)) {}

size_t LineWriter::Write(std::string_view data) {
  if (!attachedSink()) return data.size();
  remainder_.append(data);
  std::string_view pending = remainder_;
  for (size_t lf; (lf = pending.find('\n')) != std::string_view::npos; pending.remove_prefix(lf + 1)) {
    emit(pending.substr(0, lf));
  }
  // Only the tail without a line feed is chunked: 20000 bytes go out as two chunks of 8192, and
  // 3616 stay.
  for (; pending.size() > kMaxLineBytes; pending.remove_prefix(kMaxLineBytes)) {
    emit(pending.substr(0, kMaxLineBytes));
  }
  // pending views remainder_, so the erase must come after its last use.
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
  if (base::trimSpace(line).empty()) return;
  // Looked up again, since the sink may have been detached after Write checked, and Close does not
  // check.
  auto sink = attachedSink();
  if (!sink) return;
  solvy::LogRecord record;
  record.source = "agent-runner";
  record.service = "quarnel-agent-runner";
  record.level = level_;
  record.message = base::secrets::mask(line);
  record.context = solvy::Context();
  record.context.insert_or_assign("stream", stream_);
  record.operation = stream_;
  sink->Log(std::move(record));
}

}  // namespace logging
