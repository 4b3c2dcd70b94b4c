#include "cmd/print_json.h"

namespace cmd {

base::Result<> printJSONValue(std::ostream& out, const base::json::Value& value) {
  return base::wrap("encode output", [&]() -> base::Result<> {
    const auto text = TRY(base::json::encode(value, {.indent = "  ", .newline = base::json::FinalNewline::Append}));
    out << text;
    out.flush();
    if (!out) return base::fail("write error");
    return {};
  });
}

}  // namespace cmd
