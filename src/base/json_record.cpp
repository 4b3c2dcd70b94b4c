/*
 * Reads single JSON values into strings, bools, doubles, times and range-checked 64-bit integers,
 * and words the error when a value does not fit. The header's templates call enterField before a
 * member is decoded and leaveField after it, so record_ and path_ name the current spot when
 * typeError puts them in a message. The first error stays in error_, and a failed read returns
 * false so that the callers unwind.
 */
#include "base/json_record.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/format.h"
#include "base/strings.h"

namespace base::json::detail {
namespace {

// The text peers would see for a number value: what the encoder writes.
std::string numberTextOf(const Value& v) {
  // Text supplied by numberText comes before any conversion, so an error quotes the number in that
  // form.
  if (auto text = numberText(v)) return std::string(*text);
  if (v.is_number_integer() || v.is_number_unsigned()) {
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  }
  const double d = v.get<double>();
  if (std::isfinite(d)) return formatFloat(d, FloatForm::JSON);
  return std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
}

template <class Int>
bool parseWhole(std::string_view text, Int& out) {
  // from_chars succeeds on a leading number: for "2.5" it yields 2 and stops at ".5". Comparing
  // the end pointer is what refuses such text.
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

}  // namespace

std::string demangledName(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so the deleter has to be std::free.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string out = status == 0 && name ? name.get() : mangled;
  // Cuts through the last "::", so "app::Sample" becomes "Sample".
  if (auto pos = out.rfind("::"); pos != std::string::npos) out.erase(0, pos + 2);
  return out;
}

Value timeValue(SystemTime t) {
  // The clamp of peers' year-1 zero value would print as a time in 1677.
  return Value(t == kZeroTime ? "0001-01-01T00:00:00Z" : formatRFC3339Nano(t));
}

const char* kindOf(const Value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

bool Decoder::typeError(std::string_view what, std::string_view goType) {
  if (error_) return false;
  if (path_.empty()) {
    error_ = errorf("json: cannot unmarshal %s into Go value of type %s", what, goType);
  } else {
    // record_ is the innermost record while path_ starts at the outermost: field b of an Inner
    // held in field a reads "Inner.a.b".
    error_ = errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, record_, path_, goType);
  }
  return false;
}

bool Decoder::unknownField(std::string_view key) {
  if (!error_) error_ = errorf("json: unknown field %q", key);
  return false;
}

bool Decoder::read(const Value& v, std::string& out) {
  if (!v.is_string()) return typeError(kindOf(v), "string");
  out = v.get_ref<const std::string&>();
  return true;
}

bool Decoder::read(const Value& v, bool& out) {
  if (!v.is_boolean()) return typeError(kindOf(v), "bool");
  out = v.get<bool>();
  return true;
}

bool Decoder::read(const Value& v, double& out) {
  if (!isNumber(v)) return typeError(kindOf(v), "float64");
  auto d = toDouble(v);
  if (!d) return typeError("number " + numberTextOf(v), "float64");
  out = *d;
  return true;
}

bool Decoder::read(const Value& v, SystemTime& out) {
  if (!v.is_string()) {
    // Time errors bypass typeError, so they carry neither record nor path.
    if (!error_) error_ = Error("Time.UnmarshalJSON: input is not a JSON string");
    return false;
  }
  auto t = parseRFC3339(v.get_ref<const std::string&>());
  if (!t) {
    if (!error_) error_ = t.error();
    return false;
  }
  out = *t;
  return true;
}

bool Decoder::readSigned(const Value& v, int64_t min, int64_t max, std::string_view goType, int64_t& out) {
  if (!isNumber(v)) return typeError(kindOf(v), goType);
  int64_t n = 0;
  bool fits = false;
  // is_number_integer is also true for unsigned values, so these are excluded here and get their
  // own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    n = v.get<int64_t>();
    fits = true;
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // Above the int64_t maximum this wraps to a negative n, so fits is judged on u: 2^63 is
    // refused although n then equals INT64_MIN.
    n = static_cast<int64_t>(u);
    fits = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  } else {
    // Peers parse the number's text as an integer, so 2.5, 1e3 and 1.0 fail.
    fits = parseWhole(numberTextOf(v), n);
  }
  if (!fits || n < min || n > max) return typeError("number " + numberTextOf(v), goType);
  out = n;
  return true;
}

bool Decoder::readUnsigned(const Value& v, uint64_t max, std::string_view goType, uint64_t& out) {
  if (!isNumber(v)) return typeError(kindOf(v), goType);
  uint64_t n = 0;
  bool fits = false;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
    fits = true;
  } else if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    n = static_cast<uint64_t>(i);
    // A negative i has wrapped to a huge n, -1 to 2^64-1, and only this test refuses it.
    fits = i >= 0;
  } else {
    fits = parseWhole(numberTextOf(v), n);
  }
  if (!fits || n > max) return typeError("number " + numberTextOf(v), goType);
  out = n;
  return true;
}

Decoder::Saved Decoder::enterField(std::string_view record, std::string_view key) {
  // Saving the length is enough to undo the append: entering "b" at "a" gives "a.b", and
  // leaveField cuts back to length 1. Calls must therefore nest.
  Saved saved{record_, path_.size()};
  record_ = record;
  if (!path_.empty()) path_.push_back('.');
  path_.append(key);
  return saved;
}

void Decoder::leaveField(Saved saved) {
  record_ = saved.record;
  path_.resize(saved.pathLength);
}

int findField(const std::string_view* keys, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // Runs only after no key matched exactly: with keys "ID" and "id", the key "id" gives 1, not 0.
  for (size_t i = 0; i < count; ++i) {
    if (equalFoldASCII(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace base::json::detail
