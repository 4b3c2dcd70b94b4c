/*
 * Formats printf-style text from typed arguments, and builds wrapped errors, quoted strings and
 * float text from the same pieces. sprintf parses each verb into a Spec, formatOne picks the text
 * from the verb and the type the argument holds, and pad applies width and flags last. Floats
 * outside %f are reduced to their shortest digits first and then laid out in plain or exponent
 * form. errorf scans the format a second time to collect causes, so its scan must use up arguments
 * in step with sprintf. A mismatch between format and arguments is written into the result, not
 * reported to the caller.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/duration.h"
#include "base/utf8.h"

namespace base {
namespace {

// Indexed by one half byte, 0 to 15, so callers shift or mask before the lookup.
constexpr char kHex[] = "0123456789abcdef";

// One parsed verb with its flags. A width or precision of -1 means that none was given, which
// differs from an explicit 0: %f prints six decimals, %.0f none.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// What the '0' flag does to a formatted value: numbers get their zeros
// after the sign, other text before everything ("00-1s"), and infinities
// and NaN get spaces, as they do not look like numbers.
enum class ZeroFill { Text, Number, None };

// Runes as peers count them for widths: an invalid byte counts as one.
size_t runeCount(std::string_view s) {
  // Steps by the decoded width, so "µs" counts as 2 although it takes 3 bytes.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8::decode(s, i).width) ++n;
  return n;
}

// Appends s filled up to the width; text that is already as wide is never cut. The '-' flag wins
// over '0', so zeros are never put on the right. With width 5 and '0', the number "-42" becomes
// "-0042": its sign goes out first, then the fill, then the rest.
void pad(std::string& out, std::string_view s, const Spec& spec, ZeroFill zeroFill) {
  const size_t n = runeCount(s);
  if (spec.width < 0 || static_cast<size_t>(spec.width) <= n) {
    out += s;
    return;
  }
  // The early return leaves the width above n here, so the unsigned subtraction cannot wrap.
  const size_t fill = static_cast<size_t>(spec.width) - n;
  const bool zeros = spec.zero && zeroFill != ZeroFill::None;
  if (spec.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (zeros && zeroFill == ZeroFill::Number && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    out += s[0];
    out.append(fill, '0');
    out += s.substr(1);
  } else {
    out.append(fill, zeros ? '0' : ' ');
    out += s;
  }
}

// The shortest digits that read back as d: sign, digits without a point or
// trailing zeros, and the decimal exponent of the first digit
// (d = ±d1.d2d3... × 10^exponent).
struct ShortestDigits {
  bool negative = false;
  // Not null-terminated: view() relies on count. A double needs at most 17 significant digits to
  // read back exactly, so 24 places are enough.
  char digits[24] = {};
  size_t count = 0;
  int exponent = 0;

  std::string_view view() const { return {digits, count}; }
};

// REQUIRES: d is finite.
ShortestDigits shortestDigits(double d) {
  // The longest shortest-form text has 24 characters: a sign, 17 digits, a point and an exponent
  // such as "e-308".
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  ShortestDigits out;
  if (sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  // For -1234.5 the text is "-1.2345e+03": the sign has been taken off above, the loop gathers
  // "12345" without the point, and the exponent becomes 3.
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits[out.count++] = c;
  }
  // from_chars accepts a leading minus but no plus, so a plus is stepped over while "-05" is read
  // with its sign and gives -5.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), out.exponent);
  return out;
}

// d1.d2d3...e±XX with at least minExponentDigits exponent digits.
void appendExponentForm(std::string& out, const ShortestDigits& s, int minExponentDigits) {
  // The number's own sign is the caller's to write. The exponent always carries a sign and is
  // padded on the left: for 1e-7, a minimum of 2 gives "1e-07" and a minimum of 1 gives "1e-7".
  const std::string_view digits = s.view();
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  out += 'e';
  out += s.exponent < 0 ? '-' : '+';
  char buf[8];
  // The exponent's sign is already written, so only its magnitude is converted; for a double that
  // is at most three digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::abs(s.exponent));
  const auto width = static_cast<int>(res.ptr - buf);
  if (width < minExponentDigits) out.append(static_cast<size_t>(minExponentDigits - width), '0');
  out.append(buf, res.ptr);
}

// The digits in plain decimal form. (The fixed form of to_chars prints exact
// digits, 1234567890123456768 where peers print 1234567890123456800.)
void appendPlainForm(std::string& out, const ShortestDigits& s) {
  // The exponent decides where the point falls. Digits "15" with exponent -3 give "0.", two zeros
  // and "15", so 0.0015. Digits "1" with exponent 5 need six integer digits and give 100000.
  // Digits "12345" with exponent 3 split after the fourth and give 1234.5.
  const std::string_view digits = s.view();
  if (s.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-s.exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto intDigits = static_cast<size_t>(s.exponent) + 1;
  if (digits.size() <= intDigits) {
    out.append(digits);
    out.append(intDigits - digits.size(), '0');
    return;
  }
  out.append(digits.substr(0, intDigits));
  out += '.';
  out.append(digits.substr(intDigits));
}

}  // namespace

// NaN and infinities must leave before shortestDigits, which needs a finite value with digits and
// an exponent to parse.
void appendFloat(std::string& out, double d, FloatForm form) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  const ShortestDigits s = shortestDigits(d);
  // The sign comes from the converted text and not from a comparison with 0, which is what keeps
  // the minus of negative zero.
  if (s.negative) out += '-';
  if (form == FloatForm::General) {
    // The shortest form switches to an exponent from 1e+06 on, as %v does.
    if (s.exponent < -4 || s.exponent >= 6) return appendExponentForm(out, s, 2);
    return appendPlainForm(out, s);
  }
  const double abs = std::fabs(d);
  // Zero is below 1e-6 too, so it is excluded by name to stay in plain form.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) return appendExponentForm(out, s, 1);
  appendPlainForm(out, s);
}

std::string formatFloat(double d, FloatForm form) {
  std::string out;
  appendFloat(out, d, form);
  return out;
}

namespace {

// The text that %v prints, and the base for most other verbs. A type added to Arg::Value needs an
// overload here and a case in typeName.
std::string valueText(const Arg::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return formatFloat(d, FloatForm::General); }
    std::string operator()(const Error& e) const { return e.text(); }
    std::string operator()(std::chrono::nanoseconds d) const { return formatDuration(d); }
    // Elements are joined by single spaces without quotes, so {"a", "b"} gives "[a b]" and an
    // empty list "[]"; %q is the form that keeps element borders visible.
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += list[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

// The case numbers are positions in Arg::Value, so reordering that variant without this switch
// would print wrong type names. The default stands for the last alternative, the list.
std::string typeName(const Arg::Value& v) {
  switch (v.index()) {
    case 0: return "string";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "*errors.errorString";
    case 6: return "time.Duration";
    default: return "[]string";
  }
}

// Keeps the value visible when the verb does not fit: %d with the string "abc" prints
// "%!d(string=abc)".
std::string badVerb(char verb, const Arg::Value& v) {
  return std::string("%!") + verb + "(" + typeName(v) + "=" + valueText(v) + ")";
}

std::string hexOf(std::string_view s) {
  std::string out;
  // Reading the bytes as unsigned matters: a negative char would shift to a negative index into
  // kHex.
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Decides by the argument's type and the verb, not by the finished text. Infinities need their own
// answer because "+Inf" starts with a sign, and as a number it would be padded to "+00Inf" at
// width 6.
ZeroFill zeroFillOf(char verb, const Arg::Value& v) {
  if (auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? ZeroFill::Number : ZeroFill::None;
  if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v)) return ZeroFill::Number;
  // A duration is a number for %d only; elsewhere it is its text ("1m0s").
  if (std::holds_alternative<std::chrono::nanoseconds>(v) && verb == 'd') return ZeroFill::Number;
  return ZeroFill::Text;
}

// Builds the unpadded text in s by verb, then hands it to pad in one place, so width and flags
// also apply to the text of a misfitting verb.
void formatOne(std::string& out, const Spec& spec, const Arg::Value& v) {
  std::string s;
  switch (spec.verb) {
    case 'v':
    case 'w':
      s = valueText(v);
      break;
    case 's':
      // Numbers and bools do not fit %s; strings, errors, durations and lists do and print as with
      // %v.
      if (std::holds_alternative<bool>(v) || std::holds_alternative<int64_t>(v) ||
          std::holds_alternative<uint64_t>(v) || std::holds_alternative<double>(v)) {
        s = badVerb('s', v);
      } else {
        s = valueText(v);
      }
      break;
    case 'd':
      if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v)) {
        s = valueText(v);
      } else if (auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
        // %d prints a duration as its bare count of nanoseconds, so 1.5s gives 1500000000.
        s = std::to_string(d->count());
      } else {
        s = badVerb('d', v);
      }
      break;
    case 't':
      s = std::holds_alternative<bool>(v) ? valueText(v) : badVerb('t', v);
      break;
    case 'q':
      if (auto* str = std::get_if<std::string>(&v)) {
        s = quote(*str);
      } else if (auto* e = std::get_if<Error>(&v)) {
        s = quote(e->text());
      } else if (auto* list = std::get_if<std::vector<std::string>>(&v)) {
        s = "[";
        for (size_t i = 0; i < list->size(); ++i) {
          if (i) s += ' ';
          s += quote((*list)[i]);
        }
        s += "]";
      } else {
        s = badVerb('q', v);
      }
      break;
    case 'x':
      // Signed and unsigned values are converted apart: a negative one prints a minus and its
      // magnitude, -255 as "-ff", while a uint64_t above the int64_t range keeps its value.
      if (auto* i = std::get_if<int64_t>(&v)) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, *i, 16);
        s.assign(buf, r.ptr);
      } else if (auto* u = std::get_if<uint64_t>(&v)) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, *u, 16);
        s.assign(buf, r.ptr);
      } else if (auto* str = std::get_if<std::string>(&v)) {
        s = hexOf(*str);
      } else {
        s = badVerb('x', v);
      }
      break;
    case 'f':
      // d stays in scope in the branches below: a non-finite value stops here, a finite one goes
      // to snprintf, and a null d means that the argument is no double.
      if (auto* d = std::get_if<double>(&v); d && !std::isfinite(*d)) {
        s = formatFloat(*d, FloatForm::General);
      } else if (d) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", spec.precision < 0 ? 6 : spec.precision, *d);
        s = buf;
      } else {
        s = badVerb('f', v);
      }
      break;
    default:
      s = badVerb(spec.verb, v);
  }
  pad(out, s, spec, zeroFillOf(spec.verb, v));
}

// Reads the decimal number at format[i...] into out and moves i past its
// digits; leaves out as it is when there is none or it does not fit an int.
void readNumber(std::string_view format, size_t& i, int& out) {
  // Parsing as unsigned means that a sign is not taken as part of the number. from_chars moves
  // past all digits even when the value is too large, so the scan goes on at the verb and an
  // oversized width counts as not given.
  const char* end = format.data() + format.size();
  unsigned n = 0;
  const auto res = std::from_chars(format.data() + i, end, n);
  i = static_cast<size_t>(res.ptr - format.data());
  if (res.ec == std::errc() && n <= static_cast<unsigned>(std::numeric_limits<int>::max())) out = static_cast<int>(n);
}

}  // namespace

std::string sprintf(std::string_view format, std::initializer_list<Arg> args) {
  // The span only views the list's array, which lives until this call has returned.
  return sprintf(format, std::span<const Arg>(args.begin(), args.size()));
}

std::string sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec spec;
    ++i;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%05d"
    // leaves 5 for the width.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    readNumber(format, i, spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // Set before the digits are read, so a point without digits, as in "%.f", means precision 0
      // and not the default.
      spec.precision = 0;
      readNumber(format, i, spec.precision);
    }
    // The format ended inside a verb: "50%" gives "50%!(NOVERB)". Arguments not yet used are still
    // listed below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i];
    // "%%" uses up no argument; errorf keeps the same rule.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    formatOne(out, spec, (next++)->value());
  }
  // Surplus arguments are shown with their types: the format "x" with the int 1 gives "x%!(EXTRA
  // int=1)".
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += typeName(next->value()) + "=" + valueText(next->value());
    }
    out += ")";
  }
  return out;
}

Error errorf(std::string_view format, std::initializer_list<Arg> args) {
  return errorf(format, std::span<const Arg>(args.begin(), args.size()));
}

// Walks verbs and arguments side by side. For "load %s: %w" the %s passes over the first argument,
// and the %w takes the second as a cause if it holds an Error.
Error errorf(std::string_view format, std::span<const Arg> args) {
  std::vector<Error> causes;
  // Pair each verb with its argument to find the %w ones.
  auto next = args.begin();
  for (size_t i = 0; i + 1 < format.size() && next != args.end(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+0#.0123456789").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) break;
    // Jumping to the second '%' keeps it from being read as the start of another verb.
    if (format[j] == '%') {
      i = j;
      continue;
    }
    if (format[j] == 'w') {
      // A %w whose argument is no Error adds no cause, yet the argument is still used up below,
      // which keeps later pairs aligned.
      if (auto* e = std::get_if<Error>(&next->value())) causes.push_back(*e);
    }
    ++next;
    i = j;
  }
  return Error::wrap(sprintf(format, args), std::move(causes));
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s, i);
    // An invalid byte is escaped alone and the scan moves on by one byte, so whatever follows it
    // is decoded afresh.
    if (!d.valid) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    // Tested before isPrint, since both characters are printable and would otherwise go out
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (utf8::isPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 15];
            out += kHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
          } else {
            out += "\\U";
            // Starting at shift 28 writes eight digits, leading zeros included: U+E0001 becomes
            // \U000e0001.
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
          }
      }
    }
    i += d.width;
  }
  out += '"';
  return out;
}

std::string quoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Works on bytes without decoding, and has no short escapes: a tab becomes \x09 here, where
    // quote writes \t.
    if (b < 0x20 || b >= 0x80) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace base
