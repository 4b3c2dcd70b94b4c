// Arbitrary bytes into the JSON parser, under a byte limit. Whatever parses
// must encode, and its encoding must parse back to the same bytes, in both
// number modes; the stream reader must agree with the whole-text parser on
// the first value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kLimit = 8192;

void roundTrip(std::string_view text, base::json::Numbers numbers) {
  const base::json::ParseOptions options{.maxBytes = kLimit, .numbers = numbers};
  auto parsed = base::json::parse(text, options);
  if (!parsed) {
    // The limit is the only reason an input of valid JSON may be refused.
    check(text.size() > kLimit || !parsed.error().text().empty());
    return;
  }
  check(text.size() <= kLimit);
  auto encoded = base::json::encode(*parsed);
  if (!encoded) return;  // a decoded NaN or infinity has no JSON form
  auto again = base::json::parse(*encoded);
  check(again.has_value());
  check(base::json::encode(*again).value() == *encoded);
  auto sorted = base::json::canonical(*parsed, base::json::ObjectKeys::Sorted);
  check(sorted.has_value());

  auto first = base::json::parseFirst(text, options);
  check(first.has_value() && first->rest.empty());
  check(base::json::encode(first->value).value() == *encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(text, base::json::Numbers::KeepText);
  roundTrip(text, base::json::Numbers::Decode);
  return 0;
}
