/*
 * Writes log records as key=value lines. format builds the whole line from the record and the
 * handler's own attributes, then handle passes it to the output under a lock that derived copies
 * share. The output for standard error counts the lines it could not write and uses format itself
 * to report them.
 */
#include "logging/text_handler.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/secrets.h"
#include "base/sigpipe.h"
#include "base/utf8.h"

namespace logging {
namespace {

// ASCII bytes are judged one by one, other characters decoded whole from UTF-8. An empty text is
// quoted too, since bare it would leave nothing after the "=".
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The backslash alone stays bare; it is no delimiter here.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    const auto d = base::utf8::decode(s, i);
    // Tested before the step below, so the width of an invalid sequence is never used.
    if (!d.valid || !base::utf8::isPrint(d.rune)) return true;
    i += d.width;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += base::quote(s);
  } else {
    out += s;
  }
}

void appendValue(std::string& out, const AttrValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Masking comes before quoting, because escapes could change the characters of a secret
          // and keep it from matching.
          appendText(out, base::secrets::mask(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          base::appendFloat(out, v, base::FloatForm::General);
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          out += base::formatDuration(v);
        } else {
          out += std::to_string(v);
        }
      },
      value.get());
}

void appendAttr(std::string& out, std::string_view group, const Attr& attr) {
  out += ' ';
  if (group.empty()) {
    appendText(out, attr.key);
  } else {
    // Joined first, so that quotes, when needed, enclose the whole key and not just a part.
    appendText(out, std::string(group) + attr.key);
  }
  out += '=';
  appendValue(out, attr.value);
}

// Local time as 2006-01-02T15:04:05.000Z07:00, cut (not rounded) to the
// millisecond.
void appendTime(std::string& out, base::SystemTime t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 can leave a negative remainder: -1 ns
  // gives 0 and -1, corrected to -1 s and 999999999 ns, shown as ".999".
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const auto tt = static_cast<time_t>(secs);
  struct tm tm {};
  // Fills the caller's own struct, which matters because threads format their lines at the same
  // time, outside the lock.
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac / 1000000));
  out.append(buf, static_cast<size_t>(n));
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  // The sign is written separately, so the parts come from the absolute offset: -12600 s is 210
  // minutes, written "-03:30".
  const long minutes = std::labs(offset) / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// What a handler and its copies have in common. Copying a TextHandler copies only the pointer to
// this, so all of them write under one lock.
struct TextHandler::Shared {
  std::mutex mu;
  Output output;
};

Output standardErrorOutput() {
  // A line standard error refuses (its reader went away, a full
  // non-blocking pipe) has nowhere else to go: it is dropped, never the end
  // of the process, and the next line that gets through is preceded by the
  // count. Called under the handler's lock, so the count needs none.
  auto dropped = std::make_shared<uint64_t>(0);
  // The count sits behind a shared pointer, so copies of this function object add to the same one.
  return [dropped](std::string_view line) {
    const base::QuietPipe quiet;
    if (*dropped > 0) {
      // format touches neither lock nor output, so a handler without an output will do. Logging
      // the note the usual way would take the lock already held here.
      const std::string note = TextHandler(nullptr).format(
          Record{base::now(), Level::Warn, "log lines dropped: standard error refused them", {{"dropped", *dropped}}});
      if (!base::writeAll(STDERR_FILENO, note)) {
        // The line is not tried after its note was refused; it joins the count, so 3 becomes 4.
        ++*dropped;
        return;
      }
      *dropped = 0;
    }
    if (!base::writeAll(STDERR_FILENO, line)) ++*dropped;
  };
}

TextHandler::TextHandler(Output output) : shared_(std::make_shared<Shared>()) { shared_->output = std::move(output); }

// The qualified name reaches the process level test; a bare enabled(l) would call this method
// again without end.
bool TextHandler::enabled(Level l) const { return logging::enabled(l); }

std::string TextHandler::format(const Record& record) const {
  std::string line;
  line.reserve(96 + record.message.size());
  line += "time=";
  appendTime(line, record.time);
  line += " level=";
  appendText(line, levelName(record.level));
  line += " msg=";
  appendText(line, base::secrets::mask(record.message));
  // These keys already carry their group, hence the empty one here.
  for (const Attr& attr : attrs_) appendAttr(line, "", attr);
  for (const Attr& attr : record.attrs) appendAttr(line, group_, attr);
  line += '\n';
  return line;
}

void TextHandler::handle(const Record& record) const {
  // Built before locking, so other threads wait only for the write.
  const std::string line = format(record);
  std::lock_guard lock(shared_->mu);
  shared_->output(line);
}

std::shared_ptr<const Handler> TextHandler::withAttrs(std::vector<Attr> attrs) const {
  auto copy = std::make_shared<TextHandler>(*this);
  for (Attr& attr : attrs) {
    attr.key = group_ + attr.key;
    copy->attrs_.push_back(std::move(attr));
  }
  return copy;
}

std::shared_ptr<const Handler> TextHandler::withGroup(std::string_view name) const {
  auto copy = std::make_shared<TextHandler>(*this);
  // Groups nest by appending: "a" then "b" gives "a.b.". An empty name would add a lone dot.
  if (!name.empty()) copy->group_ += std::string(name) + ".";
  return copy;
}

}  // namespace logging
