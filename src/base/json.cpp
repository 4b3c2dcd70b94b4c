#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace base::json {
namespace {

// Number literals are binary values of this subtype ("num").
constexpr uint64_t kNumberTextSubtype = 0x6e756d;

// Peers' parser refuses nesting deeper than this.
// Deep enough for any record peers send, and shallow enough that the
// recursive parser stays far from the stack's end (about 1 KiB a level in
// unoptimised builds) on any thread.
constexpr int kMaxDepth = 1000;

constexpr char kEscapeHexDigits[] = "0123456789abcdef";

// Per ASCII byte: 0 = written as is, 'u' = \u00xx, else the short escape.
constexpr std::array<char, 128> escapeTable(Escaping mode) {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  if (mode != Escaping::Standard) {
    t['\b'] = 'b';
    t['\f'] = 'f';
  } else {
    t['<'] = t['>'] = t['&'] = 'u';
  }
  return t;
}

// Both tables have static storage, so an Encoder can hold a reference to one of them. The two
// canonical modes share a table; their difference, U+2028 and U+2029, lies outside ASCII and is
// decided in writeString.
constexpr auto kStandardEscapes = escapeTable(Escaping::Standard);
constexpr auto kCanonicalEscapes = escapeTable(Escaping::Canonical);

template <class Int>
void appendInt(std::string& out, Int i) {
  // The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars cannot run out of room and its error code needs no check. It writes no terminator;
  // res.ptr marks the end.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

Error unsupported(std::string_view what) { return Error(std::string("json: unsupported value: ") + std::string(what)); }

// Appends one value to a string it does not own. It keeps references to the string and the
// options, so both must outlive it. On failure the part already written stays in the string, and
// the callers, encodeTo and StreamEncoder::value, cut it off again.
class Encoder {
 public:
  Encoder(std::string& out, const Options& options)
      : out_(out),
        options_(options),
        escapes_(options.escaping == Escaping::Standard ? kStandardEscapes : kCanonicalEscapes) {}

  // The depth is the number of containers already open around v and serves only for indentation.
  // StreamEncoder passes its own open levels here, so nested lines align with what it has written.
  Result<void> value(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null:
        out_.append("null");
        return {};
      case Value::value_t::boolean:
        out_.append(v.get_ref<const Value::boolean_t&>() ? "true" : "false");
        return {};
      case Value::value_t::number_integer:
        appendInt(out_, v.get_ref<const Value::number_integer_t&>());
        return {};
      case Value::value_t::number_unsigned:
        appendInt(out_, v.get_ref<const Value::number_unsigned_t&>());
        return {};
      case Value::value_t::number_float:
        return number(v.get_ref<const Value::number_float_t&>());
      case Value::value_t::string:
        writeString(v.get_ref<const Value::string_t&>());
        return {};
      case Value::value_t::array:
        return array(v.get_ref<const Value::array_t&>(), depth);
      case Value::value_t::object:
        return object(v.get_ref<const Value::object_t&>(), depth);
      case Value::value_t::binary:
        // A number literal goes out exactly as it was read, so 1.0 or 1e400 survives a round trip.
        // A binary value without the reserved subtype has no JSON form and fails.
        if (auto text = numberText(v)) {
          out_.append(*text);
          return {};
        }
        return fail(unsupported("binary"));
      case Value::value_t::discarded:
        break;
    }
    return fail(unsupported("discarded"));
  }

  void string(std::string_view s) { writeString(s); }

 private:
  Result<void> number(double d) {
    // JSON has no spelling for NaN or the infinities, so they are refused before the formatter
    // sees them.
    if (std::isnan(d)) return fail(unsupported("NaN"));
    if (std::isinf(d)) return fail(unsupported(d > 0 ? "+Inf" : "-Inf"));
    appendFloat(out_, d, FloatForm::JSON);
    return {};
  }

  // Bytes that need no escape are not copied one at a time: start marks the first byte not yet
  // written, and flush copies the run up to the byte that needs treatment. After an escape, start
  // must move past the bytes it replaced, or they would be written twice.
  void writeString(std::string_view s) {
    const bool separatorsRaw = options_.escaping == Escaping::Canonical;
    out_.push_back('"');
    size_t start = 0;
    auto flush = [&](size_t upto) { out_.append(s.data() + start, upto - start); };
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        const char e = escapes_[b];
        if (e == 0) {
          ++i;
          continue;
        }
        flush(i);
        out_.push_back('\\');
        if (e == 'u') {
          const char hex[] = {'u', '0', '0', kEscapeHexDigits[b >> 4], kEscapeHexDigits[b & 0xF]};
          out_.append(hex, sizeof hex);
        } else {
          out_.push_back(e);
        }
        start = ++i;
        continue;
      }
      const auto d = utf8::decode(s, i);
      if (!d.valid) {
        flush(i);
        out_.append("\\ufffd");
        start = ++i;
        continue;
      }
      // The two separators differ only in their last hex digit, so the common part is written
      // first and the low four bits supply the 8 or the 9.
      if (!separatorsRaw && (d.rune == 0x2028 || d.rune == 0x2029)) {
        flush(i);
        out_.append("\\u202");
        out_.push_back(kEscapeHexDigits[d.rune & 0xF]);
        i += d.width;
        start = i;
        continue;
      }
      i += d.width;
    }
    flush(s.size());
    out_.push_back('"');
  }

  Result<void> array(const Value::array_t& items, int depth) {
    // An empty array is written as [] even when indenting; without this exit the line break before
    // the closing bracket would split it over two lines.
    if (items.empty()) {
      out_.append("[]");
      return {};
    }
    out_.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_.push_back(',');
      lineBreak(depth + 1);
      TRY(value(items[i], depth + 1));
    }
    lineBreak(depth);
    out_.push_back(']');
    return {};
  }

  using Member = Value::object_t::value_type;

  Result<void> object(const Value::object_t& members, int depth) {
    if (members.empty()) {
      out_.append("{}");
      return {};
    }
    if (options_.keys == ObjectKeys::AsInserted) return objectMembers(members, depth);
    // Sorting references leaves the value untouched and copies no member. As nested objects come
    // back through this method, the order holds at every level. std::string compares chars as
    // unsigned bytes, so non-ASCII keys sort after ASCII ones.
    std::vector<std::reference_wrapper<const Member>> sorted(members.begin(), members.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const Member& a, const Member& b) { return a.first < b.first; });
    return objectMembers(sorted, depth);
  }

  // Members is either the object itself or the sorted vector of references; the loop variable's
  // type converts both to a plain const Member&.
  template <class Members>
  Result<void> objectMembers(const Members& members, int depth) {
    out_.push_back('{');
    bool first = true;
    for (const Member& m : members) {
      if (!first) out_.push_back(',');
      first = false;
      lineBreak(depth + 1);
      writeString(m.first);
      out_.push_back(':');
      if (!options_.indent.empty()) out_.push_back(' ');
      TRY(value(m.second, depth + 1));
    }
    lineBreak(depth);
    out_.push_back('}');
    return {};
  }

  void lineBreak(int depth) {
    // Without an indent the form is compact, and the prefix is then ignored as well.
    if (options_.indent.empty()) return;
    out_.push_back('\n');
    out_.append(options_.prefix);
    for (int i = 0; i < depth; ++i) out_.append(options_.indent);
  }

  std::string& out_;
  const Options& options_;
  const std::array<char, 128>& escapes_;
};

// Peers' quoteChar: the byte as a rune in single quotes.
std::string quoteChar(int c) {
  // The general path below takes what quote() returns and replaces its first and last character
  // with single quotes. The two quote characters would come out with the wrong escaping that way,
  // so they are answered directly.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  utf8::append(rune, static_cast<char32_t>(c));
  std::string q = quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Whether an out-of-range float text is too large (else it is too small and
// reads as zero, as peers' parser has it).
bool overflows(std::string_view text) {
  // Finds the decimal exponent of the first significant digit: digits before the point, less one,
  // less the zeros counted ahead of it, plus the written exponent. For 1e400 this is 1 - 1 - 0 +
  // 400 = 400, too large; for 0.001e-400 it is 1 - 1 - 3 - 400 = -403, too small.
  size_t i = text[0] == '-' ? 1 : 0;
  int64_t digits = 0, beforePoint = -1, firstNonzero = -1;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      beforePoint = digits;
      continue;
    }
    if (text[i] != '0' && firstNonzero < 0) firstNonzero = digits;
    ++digits;
  }
  // A text whose digits are all zero is zero whatever its exponent, so it never overflows.
  if (firstNonzero < 0) return false;
  if (beforePoint < 0) beforePoint = digits;
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    // The loop stops once the exponent reaches a billion, which keeps the int64 from overflowing
    // on an exponent of endless digits.
    for (; i < text.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  return beforePoint - 1 - firstNonzero + exponent >= 0;
}

// A valid JSON number text as a double; fails past the float64 range.
Result<double> parseFloatText(std::string_view text) {
  // from_chars reports the same out-of-range error for a number too large and one too small, so
  // the text itself must tell them apart. A too small one reads as zero with its sign kept:
  // -1e-400 gives -0.0.
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  if (res.ec == std::errc()) return d;
  if (overflows(text)) return fail("json: cannot unmarshal number " + std::string(text) + " into Go value of type float64");
  return text[0] == '-' ? -0.0 : 0.0;
}

// A cursor, pos_, moves over the text, and each reading method leaves it just past what it
// consumed. On a syntax error it must rest on the offending byte, as syntax() takes both the
// character and the offset from there. A Parser serves one call of first() or document(), since
// pos_, depth_ and numberError_ are not reset.
class Parser {
 public:
  Parser(std::string_view text, Numbers numbers) : s_(text), numbers_(numbers) {}

  Result<FirstValue> first() {
    auto v = TRY(value());
    skipSpace();
    if (numberError_) return fail(*numberError_);
    // The rest is a view into the caller's text, so that text must outlive the result. The white
    // space was skipped beforehand, so an empty rest means nothing else follows.
    return FirstValue{std::move(v), s_.substr(pos_)};
  }

  Result<Value> document() {
    auto v = TRY(value());
    skipSpace();
    // Trailing bytes are checked before the stored number error, so that a syntax error anywhere
    // wins over a number out of range.
    if (pos_ < s_.size()) return fail(syntax("after top-level value"));
    if (numberError_) return fail(*numberError_);
    return v;
  }

 private:
  // The byte is widened as unsigned, so -1 can only mean the end of input and never a byte such as
  // 0xff.
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // "invalid character X <context>" about the byte at pos_; at the end of
  // input peers' parser reports a space, as it feeds one to finish a token.
  Error syntax(std::string_view context) const {
    const int c = peek();
    // Offsets count bytes read including the bad one: a bad first byte gives 1. At the end of
    // input there is no such byte, and the offset is the input length.
    const int64_t offset = c < 0 ? static_cast<int64_t>(s_.size()) : static_cast<int64_t>(pos_ + 1);
    return Error::withPayload("invalid character " + quoteChar(c < 0 ? ' ' : c) + " " + std::string(context), {},
                              SyntaxError{offset});
  }

  Error unexpectedEnd() const {
    return Error::withPayload("unexpected end of JSON input", {}, SyntaxError{static_cast<int64_t>(s_.size())});
  }

  Result<Value> value() {
    skipSpace();
    switch (peek()) {
      case -1:
        return fail(unexpectedEnd());
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return Value(TRY(readString()));
      case 't':
        return literal("true", Value(true));
      case 'f':
        return literal("false", Value(false));
      case 'n':
        return literal("null", Value(nullptr));
      default:
        if (peek() == '-' || isDigit(peek())) return number();
        return fail(syntax("looking for beginning of value"));
    }
  }

  Result<void> enter() {
    // The depth is checked before the cursor moves, so the error names the bracket that went too
    // deep. Each successful exit of object() and array() must undo the increment, or siblings
    // would add up as if they were nested.
    if (++depth_ > kMaxDepth) return fail(syntax("exceeded max depth"));
    ++pos_;
    return {};
  }

  Result<Value> object() {
    TRY(enter());
    Value result = Value::object();
    auto& members = result.get_ref<Value::object_t&>();
    std::unordered_map<std::string, size_t> index;  // built once an object grows large
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return result;
    }
    for (;;) {
      // A comma leads back here, where only a quote is accepted, so a trailing comma as in
      // {"a":1,} fails at the closing brace.
      skipSpace();
      if (peek() < 0) return fail(unexpectedEnd());
      if (peek() != '"') return fail(syntax("looking for beginning of object key string"));
      std::string key = TRY(readString());
      skipSpace();
      if (peek() < 0) return fail(unexpectedEnd());
      if (peek() != ':') return fail(syntax("after object key"));
      ++pos_;
      Value member = TRY(value());
      insert(members, index, std::move(key), std::move(member));
      skipSpace();
      const int c = peek();
      if (c < 0) return fail(unexpectedEnd());
      ++pos_;
      if (c == ',') continue;
      if (c == '}') break;
      // The cursor was moved past the byte on the assumption that it was a comma or brace; it
      // steps back so that the error points at the byte itself.
      --pos_;
      return fail(syntax("after object key:value pair"));
    }
    --depth_;
    return result;
  }

  // A repeated key keeps its first position and takes the last value.
  static void insert(Value::object_t& members, std::unordered_map<std::string, size_t>& index, std::string key,
                     Value member) {
    // Small objects are searched linearly and never pay for a hash map. The index is built from
    // all members at the first insertion that finds 16 of them, which keeps large objects from
    // taking quadratic time.
    constexpr size_t kLinearLimit = 16;
    if (members.size() < kLinearLimit) {
      for (auto& m : members) {
        if (m.first == key) {
          m.second = std::move(member);
          return;
        }
      }
    } else {
      if (index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
      }
      // The position recorded is the one emplace_back is about to fill, so index and members stay
      // in step. The key is copied here because the member still needs it below.
      auto [it, added] = index.emplace(key, members.size());
      if (!added) {
        (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(member);
        return;
      }
    }
    members.emplace_back(std::move(key), std::move(member));
  }

  Result<Value> array() {
    TRY(enter());
    Value result = Value::array();
    auto& items = result.get_ref<Value::array_t&>();
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return result;
    }
    for (;;) {
      // After a comma a value is required, so [1,] fails at the closing bracket, looking for the
      // beginning of a value.
      items.push_back(TRY(value()));
      skipSpace();
      const int c = peek();
      if (c < 0) return fail(unexpectedEnd());
      ++pos_;
      if (c == ',') continue;
      if (c == ']') break;
      --pos_;
      return fail(syntax("after array element"));
    }
    --depth_;
    return result;
  }

  Result<Value> literal(std::string_view word, Value v) {
    // value() has already matched the first letter, so the comparison starts at the second. For
    // "trux" the cursor rests on the x, and the error says that 'e' was expected.
    for (size_t i = 1; i < word.size(); ++i) {
      ++pos_;
      if (peek() != word[i]) {
        return fail(syntax("in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) + ")"));
      }
    }
    ++pos_;
    return v;
  }

  // Reads the string at pos_ (an opening quote), decoding escapes; invalid
  // UTF-8 and unpaired surrogates become U+FFFD.
  Result<std::string> readString() {
    ++pos_;
    std::string out;
    size_t start = pos_;
    for (;;) {
      if (pos_ >= s_.size()) return fail(unexpectedEnd());
      const auto b = static_cast<unsigned char>(s_[pos_]);
      // Plain ASCII only moves the cursor; the run since start is copied in one piece when a
      // quote, a backslash, a control byte or a non-ASCII byte ends it. Control bytes must be
      // written as escapes in JSON, so a raw one fails.
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) {
        out.append(s_.data() + start, pos_ - start);
        if (b == '"') {
          ++pos_;
          return out;
        }
        if (b < 0x20) return fail(syntax("in string literal"));
        if (b == '\\') {
          TRY(escape(out));
        } else {
          const auto d = utf8::decode(s_, pos_);
          if (d.valid) {
            out.append(s_.data() + pos_, d.width);
          } else {
            utf8::append(out, utf8::kRuneError);
          }
          pos_ += d.width;
        }
        start = pos_;
        continue;
      }
      ++pos_;
    }
  }

  Result<void> escape(std::string& out) {
    ++pos_;
    const int c = peek();
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail(syntax("in string escape code"));  // also at the end of input
    }
    ++pos_;
    if (plain != 0) {
      out.push_back(plain);
      return {};
    }
    char32_t r = TRY(hex4());
    // A rune in the surrogate range is no character by itself: it is either joined with the escape
    // that follows or replaced, so no lone surrogate reaches the output.
    if (r >= 0xD800 && r < 0xE000) r = pairSurrogate(r);
    utf8::append(out, r);
    return {};
  }

  // Only a high surrogate followed by an escaped low one pairs up; otherwise
  // the rune is U+FFFD and a following escape is read on its own.
  char32_t pairSurrogate(char32_t high) {
    // At this point the cursor is just past the first escape, and the second needs six more bytes.
    // They are only looked at until they prove to be a low surrogate; on any mismatch the cursor
    // stays, and readString reads them afresh.
    if (high >= 0xDC00 || pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return utf8::kRuneError;
    char32_t low = 0;
    for (size_t i = 2; i < 6; ++i) {
      const int h = hexDigitValue(static_cast<unsigned char>(s_[pos_ + i]));
      if (h < 0) return utf8::kRuneError;
      low = (low << 4) | static_cast<char32_t>(h);
    }
    if (low < 0xDC00 || low >= 0xE000) return utf8::kRuneError;
    pos_ += 6;
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  }

  Result<char32_t> hex4() {
    char32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexDigitValue(peek());
      if (h < 0) return fail(syntax("in \\u hexadecimal character escape"));  // also at the end of input
      r = (r << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    return r;
  }

  // Checks the JSON grammar by hand, because from_chars is looser, accepting for instance leading
  // zeros. Only the exact extent of the number is then passed on for conversion.
  Result<Value> number() {
    const size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (!isDigit(peek())) return fail(syntax("in numeric literal"));
    }
    // A leading zero stands alone: in 01 the number ends after the 0, and the caller fails on the
    // 1 that follows.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (isDigit(peek())) ++pos_;
    }
    bool integer = true;
    if (peek() == '.') {
      integer = false;
      ++pos_;
      if (!isDigit(peek())) return fail(syntax("after decimal point in numeric literal"));
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integer = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return fail(syntax("in exponent of numeric literal"));
      while (isDigit(peek())) ++pos_;
    }
    return numberValue(s_.substr(start, pos_ - start), integer);
  }

  Result<Value> numberValue(std::string_view text, bool integer) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integer) {
      int64_t i = 0;
      auto res = std::from_chars(first, last, i);
      // "-0" is no integer here, as int64 would lose its sign. The unsigned attempt refuses the
      // minus, so it ends as kept text or as the double -0.0.
      if (res.ec == std::errc() && !(i == 0 && text[0] == '-')) return Value(i);
      uint64_t u = 0;
      res = std::from_chars(first, last, u);
      // Reached by integers above the int64 range: 18446744073709551615 still fits uint64, while
      // one more falls through to the text or double form.
      if (res.ec == std::errc()) return Value(u);
    } else {
      double d = 0;
      auto res = std::from_chars(first, last, d);
      // A double is stored only if it prints back to the same text: 1.5 does, but 1.0 would print
      // as 1 and so goes on to the branches below.
      if (res.ec == std::errc() && formatFloat(d, FloatForm::JSON) == text) return Value(d);
    }
    if (numbers_ == Numbers::KeepText) {
      return Value::binary(std::vector<uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
    }
    auto d = parseFloatText(text);
    if (d) return Value(*d);
    // Peers check the syntax of the whole text before they convert numbers:
    // the first number out of range is reported only when the rest is valid.
    if (!numberError_) numberError_ = d.error();
    // The null only fills the place so that parsing can go on; first() and document() return the
    // stored error instead of a value containing it.
    return Value(nullptr);
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  Numbers numbers_;
  std::optional<Error> numberError_;
};

}  // namespace

Result<void> encodeTo(std::string& out, const Value& value, const Options& options) {
  // The string may already hold the caller's text, so a failure cuts back to this mark rather than
  // clearing it.
  const size_t mark = out.size();
  Encoder encoder(out, options);
  if (auto r = encoder.value(value, 0); !r) {
    out.resize(mark);
    return r;
  }
  if (options.newline == FinalNewline::Append) out.push_back('\n');
  return {};
}

void StreamEncoder::beginObject() {
  nextItem();
  out_.push_back('{');
  levels_.push_back({.object = true});
}

void StreamEncoder::beginArray() {
  nextItem();
  out_.push_back('[');
  levels_.push_back({.object = false});
}

void StreamEncoder::key(std::string_view name) {
  // The key counts as the item and gets the comma and line break; afterKey_ then tells the next
  // call that its value belongs on the same line and must not be counted again.
  nextItem();
  Encoder(out_, options_).string(name);
  out_.push_back(':');
  if (!options_.indent.empty()) out_.push_back(' ');
  afterKey_ = true;
}

Result<void> StreamEncoder::value(const Value& value) {
  // The mark is taken before nextItem(), so a failure also removes the comma and line break. The
  // flag and the item count are restored too; the caller can then put another value in the same
  // place, even after a key.
  const size_t mark = out_.size();
  const bool afterKey = afterKey_;
  nextItem();
  if (auto r = Encoder(out_, options_).value(value, static_cast<int>(levels_.size())); !r) {
    out_.resize(mark);
    afterKey_ = afterKey;
    if (!levels_.empty() && !afterKey) --levels_.back().items;
    return r;
  }
  return {};
}

void StreamEncoder::string(std::string_view text) {
  nextItem();
  Encoder(out_, options_).string(text);
}

void StreamEncoder::end() {
  // REQUIRES: an object or array is open. The level is popped before the line break, so the
  // closing bracket is indented like the line that opened it; an empty one closes at once, as {}
  // or [].
  const Level level = levels_.back();
  levels_.pop_back();
  if (level.items > 0) lineBreak(levels_.size());
  out_.push_back(level.object ? '}' : ']');
}

void StreamEncoder::finish() {
  if (options_.newline == FinalNewline::Append) out_.push_back('\n');
}

void StreamEncoder::nextItem() {
  // A member's value follows its key on the same line.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  // Separators depend on this count and not on the bytes in out_, which is why the caller may
  // drain the buffer between pieces.
  if (levels_.back().items++ > 0) out_.push_back(',');
  lineBreak(levels_.size());
}

void StreamEncoder::lineBreak(size_t depth) {
  if (options_.indent.empty()) return;
  out_.push_back('\n');
  out_.append(options_.prefix);
  for (size_t i = 0; i < depth; ++i) out_.append(options_.indent);
}

Result<std::string> encode(const Value& value, const Options& options) {
  std::string out;
  TRY(encodeTo(out, value, options));
  return out;
}

Result<std::string> canonical(const Value& value, ObjectKeys keys) {
  return encode(value, {.escaping = Escaping::Canonical, .keys = keys});
}

const Error& inputTooLarge() {
  static const Error sentinel("json: input too large");
  return sentinel;
}

namespace {

Result<void> checkSize(std::string_view text, const ParseOptions& options) {
  // A limit of zero means none, and a text of exactly maxBytes still passes. The check comes
  // before a Parser exists, so oversized input costs no parsing.
  if (options.maxBytes > 0 && text.size() > options.maxBytes) {
    return fail(Error::wrap(sprintf("json: input of %d bytes exceeds the limit of %d bytes", text.size(), options.maxBytes),
                            {inputTooLarge()}));
  }
  return {};
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  TRY(checkSize(text, options));
  return Parser(text, options.numbers).document();
}

Result<FirstValue> parseFirst(std::string_view text, const ParseOptions& options) {
  TRY(checkSize(text, options));
  return Parser(text, options.numbers).first();
}

// The view points into the value's own bytes and is valid only while the value lives unchanged.
// Both the binary type and the subtype must match, so other binary data is not taken for a number.
std::optional<std::string_view> numberText(const Value& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

bool isNumber(const Value& value) { return value.is_number() || numberText(value).has_value(); }

std::optional<double> toDouble(const Value& value) {
  // Integers are converted too, and beyond 2^53 they may be rounded to the nearest double.
  if (value.is_number()) return value.get<double>();
  auto text = numberText(value);
  if (!text) return std::nullopt;
  auto d = parseFloatText(*text);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace base::json
