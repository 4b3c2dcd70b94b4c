// Fixed regular expressions (RE2: linear time on remote text). Each is
// compiled once, on first use, and read-only afterwards, so a pattern is
// declared as a constant beside the code that owns it:
//   inline constinit const base::Pattern kDigestPattern{"^[0-9a-f]{64}$"};
#pragma once

#include <mutex>
#include <string_view>

namespace re2 {
class RE2;
}

namespace base {

// A fixed RE2 expression. "^" and "$" anchor at the very start and end of the
// whole value (a final line break does not satisfy "$") unless the text sets
// (?m); an unanchored pattern is searched anywhere. Safe to use from any
// thread.
class Pattern {
 public:
  constexpr explicit Pattern(std::string_view text) : text_(text) {}
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // True when the expression matches value as received (no trimming).
  bool matches(std::string_view value) const;

  // The compiled expression, for callers that need groups or replacement.
  // A fixed text that does not compile aborts the program on first use.
  const re2::RE2& regex() const;

 private:
  std::string_view text_;
  mutable std::once_flag compiled_;
  mutable const re2::RE2* regex_ = nullptr;  // never freed: lives until exit
};

}  // namespace base
