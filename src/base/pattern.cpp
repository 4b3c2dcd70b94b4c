/*
 * Compiles a fixed text on first need: matches() goes through regex(), whose call_once makes
 * concurrent first callers wait for one compile.
 */
#include "base/pattern.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace base {

const re2::RE2& Pattern::regex() const {
  std::call_once(compiled_, [this] {
    re2::RE2::Options options;
    // RE2's own logging is off because the failure is printed below.
    options.set_log_errors(false);
    const auto* compiled = new re2::RE2(re2::StringPiece(text_.data(), text_.size()), options);
    if (!compiled->ok()) {
      // The texts are fixed: a failure is a programming error, not input.
      std::fprintf(stderr, "fixed pattern %.*s does not compile: %s\n", static_cast<int>(text_.size()), text_.data(),
                   compiled->error().c_str());
      std::abort();
    }
    // Set only once the expression is known to be good.
    regex_ = compiled;
  });
  return *regex_;
}

bool Pattern::matches(std::string_view value) const {
  return re2::RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), regex());
}

}  // namespace base
