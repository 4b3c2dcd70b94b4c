#include "cmd/print_json.h"

namespace cmd {

base::Result<> printJSONValue(std::ostream& out, const base::json::Value& value) {
  auto text = base::json::encode(value, {.indent = "  ", .newline = base::json::FinalNewline::Append});
  if (!text) return base::fail(base::errorf("encode output: %w", text.error()));
  out << *text;
  out.flush();
  if (!out) return base::fail(base::errorf("encode output: %w", base::Error("write error")));
  return {};
}

}  // namespace cmd
