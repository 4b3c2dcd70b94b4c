// Ships the output lines of the agent runtime child to the attached Solvy
// sink as "agent-runner" records, masked (base/secrets.h). Without an
// attached sink it keeps nothing.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// Lines end at a line feed; a line is shipped without its trailing carriage
// returns, and a blank one not at all. A run of more than kMaxLineBytes
// bytes without a line feed goes out in chunks of that size, so no more
// than that stays pending between writes. Written by one thread at a time.
class LineWriter {
 public:
  static constexpr size_t kMaxLineBytes = 8192;

  // stream names the output ("stdout", "stderr"); level is the shipped
  // level name given to every line ("INFO", "WARNING").
  LineWriter(std::string stream, std::string level);

  // Always takes every byte and returns data.size().
  size_t Write(std::string_view data);
  // Ships the pending partial line.
  void Close();

 private:
  void emit(std::string_view line) const;

  std::string stream_;
  std::string level_;
  std::string remainder_;
};

inline LineWriter NewLineWriter(std::string stream, std::string level) {
  return LineWriter(std::move(stream), std::move(level));
}

}  // namespace logging
