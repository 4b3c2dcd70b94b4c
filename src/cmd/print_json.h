// The one writer of JSON results on a command's output: two-space indent,
// records in declaration order, map keys sorted, "<" ">" "&" escaped, and a
// newline after the value.
#pragma once

#include "base/format.h"
#include "base/json_record.h"
#include "base/result.h"
#include "cmd/command.h"

namespace cmd {

// Fails with "encode output: <cause>"; a failed write of standard output
// keeps the OS error ("encode output: write /dev/stdout: no space left on
// device").
[[nodiscard]] base::Result<> printJSONValue(const IO& io, const base::json::Value& value);

template <class T>
[[nodiscard]] base::Result<> printJSON(const IO& io, const T& value) {
  return printJSONValue(io, base::json::toValue(value));
}

// A JSON result in the same layout, written as it is made so that a long
// listing is never held whole: the bytes go out whenever kChunk of them have
// collected, the rest at finish(). Until the first chunk goes out nothing is
// written, so a short result that fails on the way leaves no output. Write
// failures read as printJSONValue's.
class JSONPrinter {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  explicit JSONPrinter(const IO& io);

  // The document's structure; its values go through value().
  base::json::StreamEncoder& json() { return encoder_; }
  // One whole value at the current place, then a chunk out when one is ready.
  [[nodiscard]] base::Result<> value(const base::json::Value& value);
  // The same for anything toValue takes (a record, a list), written as
  // toValue's result would be without building it.
  template <class T>
  [[nodiscard]] base::Result<> write(const T& value) {
    TRY(base::wrapped("encode output", base::json::streamValue(encoder_, value)));
    return drain();
  }
  // The final newline and whatever is left.
  [[nodiscard]] base::Result<> finish();

 private:
  // A chunk out when one is ready.
  [[nodiscard]] base::Result<> drain();

  const IO& io_;
  base::json::StreamEncoder encoder_;
};

}  // namespace cmd
