// printf-style formatting with the verbs our peers' messages were written
// with: %s %v %d %q %t %x %f %w %%. errorf keeps every %w argument as a
// wrapped cause, so messages read "load config: <cause>" and the cause stays
// reachable through is()/find<T>().
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

// One formatting argument. Implicit from the common value types.
class Arg {
 public:
  Arg(const char* s) : v_(std::string(s ? s : "")) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const std::string& s) : v_(s) {}
  Arg(bool b) : v_(b) {}
  Arg(int i) : v_(static_cast<int64_t>(i)) {}
  Arg(long i) : v_(static_cast<int64_t>(i)) {}
  Arg(long long i) : v_(static_cast<int64_t>(i)) {}
  Arg(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  Arg(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  Arg(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(const Error& e) : v_(e) {}
  Arg(std::chrono::nanoseconds d) : v_(d) {}
  Arg(const std::vector<std::string>& list) : v_(list) {}

  using Value = std::variant<std::string, bool, int64_t, uint64_t, double, Error,
                             std::chrono::nanoseconds, std::vector<std::string>>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats like Go's fmt.Sprintf for the verbs above (with width, '0' and '-'
// flags and a precision for %f). %w formats like %v. A verb that does not fit
// its argument prints "%!verb(value)", a missing argument "%!verb(MISSING)".
// Widths count runes (an invalid byte as one). The '0' flag puts zeros after
// the sign of a number ("-0042") and before any other text ("00-1s");
// infinities and NaN print "+Inf", "-Inf" and "NaN" (also for %f) and are
// padded with spaces.
std::string sprintf(std::string_view format, std::initializer_list<Arg> args);
// The same for arguments gathered at run time.
std::string sprintf(std::string_view format, std::span<const Arg> args);

// An error whose text is sprintf(format, args) and whose causes are the %w
// arguments, in order.
Error errorf(std::string_view format, std::initializer_list<Arg> args);
Error errorf(std::string_view format, std::span<const Arg> args);

// Go's %q / strconv.Quote: double-quoted, with \a \b \f \n \r \t \v \\ \",
// \xNN for invalid UTF-8 bytes and other control bytes, \uNNNN and \UNNNNNNNN
// for non-printable runes; printable Unicode is kept as is.
std::string quote(std::string_view s);

// The quoting of the time library's error texts (durations, times):
// double-quoted, with \" and \\, and every byte below 0x20 or from 0x80 on
// as \xNN, one by one, even inside valid UTF-8 ("\xc2\xb5s"). DEL is kept.
std::string quoteBytes(std::string_view s);

// How a float64's shortest round-trip digits are laid out.
enum class FloatForm {
  // Go's %v and strconv's 'g' with the shortest precision: exponent form
  // below 1e-4 and from 1e+06 with at least two exponent digits, else plain:
  // 1.5, 100000, 1e+06, 1e-05.
  General,
  // Peers' JSON encoder: plain from 1e-6 up to 1e21 and for zero, else
  // exponent form without zero padding: 0.000001, 1e+21, 1e-7.
  JSON,
};

// d in the given form; NaN and infinities read "NaN", "+Inf" and "-Inf" in
// either. Negative zero keeps its sign ("-0").
std::string formatFloat(double d, FloatForm form);

// The same, appended to out.
void appendFloat(std::string& out, double d, FloatForm form);

// ---- implementation details ----

template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
  return sprintf(format, std::initializer_list<Arg>{Arg(args)...});
}

template <class... A>
Error errorf(std::string_view format, const A&... args) {
  return errorf(format, std::initializer_list<Arg>{Arg(args)...});
}

}  // namespace base
