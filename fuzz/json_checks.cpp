#include "json_checks.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace fuzz {

namespace {

// The nesting base/json.h documents that parse accepts.
constexpr int kMaxJsonDepth = 1000;

// The deepest nesting of arrays and objects in valid JSON text.
int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string roundTripFault(std::string_view text, base::json::Numbers numbers) {
  const std::string mode = numbers == base::json::Numbers::KeepText ? "KeepText: " : "Decode: ";
  const base::json::ParseOptions options{.maxBytes = kJsonLimit, .numbers = numbers};
  auto parsed = base::json::parse(text, options);
  if (!parsed) {
    // Beyond the documented limits valid JSON may be refused, and in Decode
    // mode a float out of range; nlohmann's judge refuses those floats too.
    if (text.size() <= kJsonLimit && mustParse(text)) return mode + "valid JSON refused: " + parsed.error().text();
    return "";
  }
  if (text.size() > kJsonLimit) return mode + "input over the limit parsed";
  auto encoded = base::json::encode(*parsed);
  if (!encoded) return "";  // a decoded NaN or infinity has no JSON form
  auto again = base::json::parse(*encoded);
  if (!again) return mode + "the encoding does not parse: " + again.error().text();
  auto reencoded = base::json::encode(*again);
  if (!reencoded || *reencoded != *encoded) return mode + "the encoding parses to other bytes";
  if (!base::json::canonical(*parsed, base::json::ObjectKeys::Sorted)) return mode + "no canonical form";

  auto first = base::json::parseFirst(text, options);
  if (!first) return mode + "the stream reader refuses what parses: " + first.error().text();
  if (!first->rest.empty()) return mode + "the stream reader leaves text after the value";
  auto firstEncoded = base::json::encode(first->value);
  if (!firstEncoded || *firstEncoded != *encoded) return mode + "the stream reader reads another value";
  return "";
}

}  // namespace

bool mustParse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  // nlohmann's lexer takes a NUL byte for the end of the input; JSON has
  // none, in a string or out of one.
  if (text.find('\0') != std::string_view::npos) return false;
  if (!nlohmann::json::accept(text.begin(), text.end())) return false;
  return nestingDepth(text) <= kMaxJsonDepth;
}

std::string jsonFault(std::string_view text) {
  std::string fault = roundTripFault(text, base::json::Numbers::KeepText);
  if (fault.empty()) fault = roundTripFault(text, base::json::Numbers::Decode);
  return fault;
}

}  // namespace fuzz
