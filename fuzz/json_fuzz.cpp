// Arbitrary bytes into the JSON parser, under a byte limit. Valid JSON within
// the limit must parse; whatever parses must encode, and its encoding must
// parse back to the same bytes, in both number modes; the stream reader must
// agree with the whole-text parser on the first value (json_checks.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string fault = fuzz::jsonFault(text);
  if (!fault.empty()) {
    std::fprintf(stderr, "json: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
