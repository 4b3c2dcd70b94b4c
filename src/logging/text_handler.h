// The key=value text lines of standard error:
//   time=2025-12-14T12:00:00.250+01:00 level=INFO msg="claimed work" slot=2
// Time in local time with milliseconds and the zone offset ("Z" for UTC),
// then level, msg and each attribute in order. A text is written bare unless
// it is empty or holds a blank, "=", a double quote, a control, non-printing
// or invalid character; then it is quoted with backslash escapes. The
// message and text values are masked first (base/secrets.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/handler.h"

namespace logging {

// Receives one whole line, with its final "\n", per call.
using Output = std::function<void(std::string_view line)>;

// Writes each line to file descriptor 2 in one go, SIGPIPE held back. A
// line that cannot be written is dropped; the next one written is preceded
// by a WARN line "log lines dropped: standard error refused them" with the
// count (dropped=N).
Output standardErrorOutput();

// Shows the records at or above the process level (level.h). Lines of
// concurrent records never interleave: copies share one lock.
class TextHandler final : public Handler {
 public:
  explicit TextHandler(Output output);

  bool enabled(Level level) const override;
  void handle(const Record& record) const override;
  std::shared_ptr<const Handler> withAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> withGroup(std::string_view name) const override;

  // The line of record, with its "\n".
  std::string format(const Record& record) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> attrs_;  // keys already under the group of their time
  std::string group_;        // "a.b." prefix of later keys
};

}  // namespace logging
