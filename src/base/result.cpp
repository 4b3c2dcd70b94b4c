/*
 * Serves the failure paths of wrapped and MUST: one puts the prefix before the cause's text and
 * keeps the cause, the other prints to stderr and aborts.
 */
#include "base/result.h"

#include <cstdio>
#include <cstdlib>

namespace base::detail {

Error prefixed(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return Error::wrap(std::move(text), {cause});
}

void mustFailed(const char* expression, const Error& err, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: MUST(%s) failed: %s\n", file, line, expression, err.text().c_str());
  std::abort();
}

}  // namespace base::detail
