// JSON written byte for byte as our peers' encoder writes it, and read with
// their parser's rules and error texts. Values are nlohmann's ordered_json
// (members keep their order); the encoder and the parser are our own.
// Records declare their fields once in json_record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// Standard: "<", ">", "&" as \u003c \u003e \u0026, U+2028/2029 escaped,
// backspace and form feed as \u0008 \u000c (what peers write by default).
// Canonical: the byte form digests are taken over: no HTML escaping, U+2028
// and U+2029 raw, backspace and form feed as \b \f. In both, other bytes
// below U+0020 are \u00xx in lower-case hex and each invalid UTF-8 byte is
// written as \ufffd. CanonicalSeparatorsEscaped is Canonical with U+2028 and
// U+2029 escaped, the form of documents that may be embedded in scripts.
enum class Escaping { Standard, Canonical, CanonicalSeparatorsEscaped };

// AsInserted keeps each object's member order (records: declaration order;
// maps converted by toValue are already sorted). Sorted writes every object's
// members in byte order of their keys, as peers write a generic map.
enum class ObjectKeys { AsInserted, Sorted };

// Append gives the stream encoder's form: one "\n" after the value.
enum class FinalNewline { Omit, Append };

struct Options {
  Escaping escaping = Escaping::Standard;
  std::string_view indent;  // empty: compact; e.g. "  "
  std::string_view prefix;  // written after each line break when indenting
  ObjectKeys keys = ObjectKeys::AsInserted;
  FinalNewline newline = FinalNewline::Omit;
};

// Writes value. Fails only on a number JSON cannot hold, with the texts
// "json: unsupported value: NaN" / "+Inf" / "-Inf".
// Integral doubles print without ".0" (1, 1e+21, 1e-7, 0.000001).
[[nodiscard]] Result<std::string> encode(const Value& value, const Options& options = {});

// The same, appended to out (nothing is appended on failure).
[[nodiscard]] Result<void> encodeTo(std::string& out, const Value& value, const Options& options = {});

// Writes one document piece by piece, byte for byte as encode() writes the
// whole value with the same options, so that a long list need not be held
// whole: open objects and arrays, name each member, put values, close.
// The bytes collect in out(), which the caller may drain between pieces.
// REQUIRES: keys AsInserted; the calls follow the document (a member's key,
// then its value; each object and array closed, then finish() once).
class StreamEncoder {
 public:
  explicit StreamEncoder(const Options& options) : options_(options) {}

  void beginObject();
  void beginArray();
  // The next member's name. REQUIRES: inside an object.
  void key(std::string_view name);
  // A whole value at the current place. Fails as encode() does, and then
  // writes nothing.
  [[nodiscard]] Result<void> value(const Value& value);
  // A string value at the current place, as value(Value(text)) writes it.
  void string(std::string_view text);
  // Closes the innermost object or array.
  void end();
  // The final newline, when the options ask for one.
  void finish();

  std::string& out() { return out_; }

 private:
  struct Level {
    bool object;
    size_t items = 0;
  };
  // The separator and line break before an array item or a member.
  void nextItem();
  void lineBreak(size_t depth);

  Options options_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// The canonical form digests are taken over: compact, canonical escaping,
// no trailing newline. Records and maps converted by toValue are already in
// their order; pass Sorted for a parsed value whose objects stand for maps.
[[nodiscard]] Result<std::string> canonical(const Value& value, ObjectKeys keys = ObjectKeys::AsInserted);

// KeepText keeps the text of every number that would not be written back
// exactly as read ("1.0", "1e3", "-0", "1e400") as a number literal (see
// numberText), so re-encoding reproduces it as peers' raw values and
// number-preserving decoders do. Decode turns every number into int64,
// uint64 or double; a float out of range fails with "json: cannot unmarshal
// number 1e400 into Go value of type float64", but only once the whole text
// is valid (a syntax error anywhere is reported first).
enum class Numbers { KeepText, Decode };

struct ParseOptions {
  size_t maxBytes = 0;  // 0: no limit
  Numbers numbers = Numbers::KeepText;
};

// Position of a syntax error: bytes read up to and including the bad one
// (the input length for a premature end). Attached to parse errors.
struct SyntaxError {
  int64_t offset = 0;
};

// Parses exactly one JSON value; white space may surround it, anything else
// after it fails ("invalid character 'x' after top-level value"). Errors use
// peers' texts: "unexpected end of JSON input", "invalid character '}'
// looking for beginning of object key string", ... (payload SyntaxError).
// Input that ends inside an escape, a literal or a number reads as the byte
// after it were a space: "invalid character ' ' in string escape code".
// Invalid UTF-8 in strings and unpaired surrogate escapes become U+FFFD.
// A repeated key keeps its first position and its last value. Input over
// maxBytes fails with an error wrapping inputTooLarge(); arrays and objects
// nested more than 1000 deep fail ("invalid character '[' exceeded max
// depth").
[[nodiscard]] Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// The first value of a text and what follows it.
struct FirstValue {
  Value value;
  std::string_view rest;  // a view into the text, after the white space that follows the value
};

// Reads the first JSON value as a stream decoder does and leaves whatever
// follows it unread: rest is empty when only white space follows. Errors as
// parse(), for the value only.
[[nodiscard]] Result<FirstValue> parseFirst(std::string_view text, const ParseOptions& options = {});

// Sentinel wrapped by parse errors for input over the byte limit.
const Error& inputTooLarge();

// The text of a number literal, or nullopt for any other value. A literal is
// a number kept as its text: a binary value of a reserved subtype, so that
// nlohmann's own accessors refuse it instead of guessing.
std::optional<std::string_view> numberText(const Value& value);

// True for numbers and number literals.
bool isNumber(const Value& value);

// A number or number literal read as peers read it into a float64 (a tiny
// literal reads as zero); nullopt for other values and for literals beyond
// the float64 range.
std::optional<double> toDouble(const Value& value);

}  // namespace base::json
