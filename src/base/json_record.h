// Records declare their JSON fields once and get encoding, strict decoding
// (unknown keys refused) and lenient decoding from that one declaration,
// with peers' semantics and error texts:
//
//   struct Sample {
//     std::string name;
//     int64_t count = 0;
//     std::optional<std::vector<std::string>> tags;  // nullopt <-> null
//     static constexpr std::string_view kName = "Sample";
//     static constexpr auto kFields = std::make_tuple(
//         base::json::field("name", &Sample::name),
//         base::json::field("count", &Sample::count, base::json::OmitEmpty),
//         base::json::field("tags", &Sample::tags));
//   };
//   auto s = TRY(base::json::decodeStrict<Sample>(text));
//   auto out = TRY(base::json::encode(s));
//
// Member types: std::string, bool, integers, double, base::SystemTime (see
// kZeroTime), std::optional<T>, std::vector<T> (always [] when empty unless
// declared NullWhenEmpty; optional<vector> gives null), std::map<std::string,
// T> (keys in byte order), records and raw Value. Whether a field is
// required is for validators, not for decoding.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace base::json {

// How a field with an empty value is written. OmitEmpty is peers'
// omitempty: "", 0, false, nullopt, an empty vector or map (also inside an
// optional) and a null raw value leave the key out; nested records and times
// are never empty. NullWhenEmpty keeps the key and writes an empty vector or
// map as null, as peers write a list they never filled.
enum class Empty : uint8_t { Written, Omitted, Null };
inline constexpr Empty OmitEmpty = Empty::Omitted;
inline constexpr Empty NullWhenEmpty = Empty::Null;

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Empty empty = Empty::Written;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, Empty empty = Empty::Written) {
  return {key, member, empty};
}

// Peers' zero time: written as "0001-01-01T00:00:00Z", and what that text
// reads back as (parseRFC3339 clamps every time before 1678 to it). Other
// times are written as formatRFC3339Nano writes them; decoding takes what
// parseRFC3339 takes, fails with its error, and a value that is not a
// string fails with "Time.UnmarshalJSON: input is not a JSON string".
inline constexpr SystemTime kZeroTime = SystemTime::min();

// A record has `static constexpr auto kFields = std::make_tuple(field(...)...)`
// and optionally `kName` (its peers' type name, used in error texts; the C++
// name otherwise) and `kGoType` (the qualified form, e.g. "protocol.Sample",
// used where peers print the type; kName otherwise).
template <class T>
concept Record = requires { std::tuple_size<std::remove_cvref_t<decltype(T::kFields)>>::value; };

// Strict refuses keys that no field declares: `json: unknown field "x"`.
enum class Strictness { Strict, Lenient };

// The value of any supported type: records as objects in declaration order.
template <class T>
Value toValue(const T& value);

// Writes value where it stands in out's document, byte for byte as
// toValue(value) would be written, without building that value first.
// Fails only as StreamEncoder::value does, with what came before written.
template <class T>
[[nodiscard]] Result<void> streamValue(StreamEncoder& out, const T& value);

// A record written as JSON (see Options in json.h). Fails only on NaN/Inf.
template <Record T>
[[nodiscard]] Result<std::string> encode(const T& record, const Options& options = {});

// Decodes any supported type from a parsed value with peers' rules: keys
// match fields exactly, else ASCII case-insensitively; null leaves a plain
// field unchanged and clears optionals, vectors, maps and raw values;
// integers refuse fractions and out-of-range numbers. Type mismatches fail
// with e.g. "json: cannot unmarshal string into Go struct field
// Sample.count of type int64". The first error in document order wins.
template <class T>
[[nodiscard]] Result<T> fromValue(const Value& value, Strictness strictness);

// parse() then fromValue(): syntax errors and trailing data fail first.
template <class T>
[[nodiscard]] Result<T> decode(std::string_view text, Strictness strictness, const ParseOptions& options = {});

template <class T>
[[nodiscard]] Result<T> decodeStrict(std::string_view text, const ParseOptions& options = {}) {
  return decode<T>(text, Strictness::Strict, options);
}

template <class T>
[[nodiscard]] Result<T> decodeLenient(std::string_view text, const ParseOptions& options = {}) {
  return decode<T>(text, Strictness::Lenient, options);
}

// ---- implementation details ----

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

std::string demangledName(const char* mangled);

template <Record T>
const std::string& recordName() {
  static const std::string name = [] {
    if constexpr (requires { T::kName; }) {
      return std::string(T::kName);
    } else {
      return demangledName(typeid(T).name());
    }
  }();
  return name;
}

template <class T>
const std::string& goTypeName();

// Peers' name of the type, as their decoding errors print it.
template <class T>
std::string composeGoTypeName() {
  if constexpr (std::is_same_v<T, Value>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    // A plain int stands for peers' int (their most common integer type);
    // other types are named by their width (int64, uint32, ...).
    if constexpr (std::is_same_v<T, int>) return "int";
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, SystemTime>) {
    return "time.Time";
  } else if constexpr (IsOptional<T>::value) {
    return goTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + goTypeName<typename T::mapped_type>();
  } else if constexpr (requires { T::kGoType; }) {
    return std::string(T::kGoType);
  } else {
    return recordName<T>();
  }
}

template <class T>
const std::string& goTypeName() {
  static const std::string name = composeGoTypeName<T>();
  return name;
}

// "object", "array", "string", "bool" or "number", as type errors name it.
const char* kindOf(const Value& v);

// Decoding state: the strictness and, for error texts, the innermost record
// and the dotted path of keys being decoded. Records the first error.
class Decoder {
 public:
  explicit Decoder(Strictness strictness) : strictness_(strictness) {}

  bool strict() const { return strictness_ == Strictness::Strict; }
  const Error& error() const { return *error_; }

  // Each returns false after recording an error.
  bool typeError(std::string_view what, std::string_view goType);
  bool unknownField(std::string_view key);
  bool read(const Value& v, std::string& out);
  bool read(const Value& v, bool& out);
  bool read(const Value& v, double& out);
  bool read(const Value& v, SystemTime& out);
  bool readSigned(const Value& v, int64_t min, int64_t max, std::string_view goType, int64_t& out);
  bool readUnsigned(const Value& v, uint64_t max, std::string_view goType, uint64_t& out);

  struct Saved {
    std::string_view record;
    size_t pathLength;
  };
  // REQUIRES: record outlives the field's decoding.
  Saved enterField(std::string_view record, std::string_view key);
  void leaveField(Saved saved);

 private:
  Strictness strictness_;
  std::string_view record_;
  std::string path_;
  std::optional<Error> error_;
};

// The index of the key that matches: exactly, else ASCII case-insensitively;
// -1 when none does.
int findField(const std::string_view* keys, size_t count, std::string_view key);

template <Record R>
constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, R::kFields);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    // A missing list or map and an empty one are both empty, as peers' nil
    // and empty slices are; an optional scalar is empty only when missing.
    using Inner = typename T::value_type;
    if constexpr (IsVector<Inner>::value || IsMap<Inner>::value) return !v || v->empty();
    return !v.has_value();
  } else {
    return false;
  }
}

template <class T>
inline constexpr bool kIsList = IsVector<T>::value || IsMap<T>::value;

template <class M>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
  using type = M;
};

// NullWhenEmpty only where peers have a nil: lists and maps.
template <Record R>
consteval bool nullOnlyOnLists() {
  return std::apply(
      [](const auto&... f) {
        return ((f.empty != Empty::Null || kIsList<typename MemberOf<decltype(f.member)>::type>) && ...);
      },
      R::kFields);
}

Value timeValue(SystemTime t);

template <class T>
bool decodeInto(Decoder& d, const Value& v, T& out);

// Calls fn with the index-th field of R.
template <Record R, class Fn, size_t... I>
bool visitField(size_t index, Fn&& fn, std::index_sequence<I...>) {
  bool result = true;
  ((I == index ? (result = fn(std::get<I>(R::kFields)), true) : false) || ...);
  return result;
}

template <Record R>
bool decodeRecord(Decoder& d, const Value& v, R& out) {
  if (!v.is_object()) return d.typeError(kindOf(v), goTypeName<R>());
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>;
  for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
    const int index = findField(kKeys<R>.data(), kKeys<R>.size(), key);
    if (index < 0) {
      if (d.strict()) return d.unknownField(key);
      continue;
    }
    auto decodeField = [&](const auto& f) {
      auto saved = d.enterField(recordName<R>(), f.key);
      const bool ok = decodeInto(d, member, out.*(f.member));
      d.leaveField(saved);
      return ok;
    };
    if (!visitField<R>(static_cast<size_t>(index), decodeField, std::make_index_sequence<kCount>{})) return false;
  }
  return true;
}

template <class T>
bool decodeInto(Decoder& d, const Value& v, T& out) {
  if (v.is_null()) {
    // Peers leave plain values alone and reset pointers, slices and maps.
    if constexpr (IsOptional<T>::value) out.reset();
    if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
    if constexpr (std::is_same_v<T, Value>) out = nullptr;
    return true;
  }
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, SystemTime>) {
    return d.read(v, out);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    int64_t n = 0;
    if (!d.readSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), goTypeName<T>(), n)) return false;
    out = static_cast<T>(n);
    return true;
  } else if constexpr (kIsInteger<T>) {
    uint64_t n = 0;
    if (!d.readUnsigned(v, std::numeric_limits<T>::max(), goTypeName<T>(), n)) return false;
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return d.read(v, out);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return decodeInto(d, v, *out);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return d.typeError(kindOf(v), goTypeName<T>());
    const auto& items = v.get_ref<const Value::array_t&>();
    out.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = out[i];
        if (!decodeInto(d, items[i], b)) return false;
        out[i] = b;
      } else {
        if (!decodeInto(d, items[i], out[i])) return false;
      }
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return d.typeError(kindOf(v), goTypeName<T>());
    for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
      typename T::mapped_type element{};
      if (!decodeInto(d, member, element)) return false;
      out.insert_or_assign(key, std::move(element));
    }
    return true;
  } else if constexpr (Record<T>) {
    return decodeRecord(d, v, out);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by base::json records");
  }
}

}  // namespace detail

template <class T>
Value toValue(const T& value) {
  using detail::IsMap, detail::IsOptional, detail::IsVector;
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return Value(value);
  } else if constexpr (detail::kIsInteger<T> && std::is_signed_v<T>) {
    return Value(static_cast<int64_t>(value));
  } else if constexpr (detail::kIsInteger<T>) {
    return Value(static_cast<uint64_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    return Value(value);
  } else if constexpr (std::is_same_v<T, SystemTime>) {
    return detail::timeValue(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? toValue(*value) : Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Value out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(value.size());
    for (const auto& item : value) items.push_back(toValue<typename T::value_type>(item));
    return out;
  } else if constexpr (IsMap<T>::value) {
    Value out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    // std::map is already in byte order and its keys are unique, so skip
    // ordered_map's duplicate search.
    for (const auto& [key, item] : value) members.emplace_back(key, toValue(item));
    return out;
  } else if constexpr (Record<T>) {
    static_assert(detail::nullOnlyOnLists<T>(), "NullWhenEmpty is for vectors and maps");
    Value out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    auto write = [&](const auto& f) {
      const auto& member = value.*(f.member);
      if (f.empty == Empty::Written || !detail::isEmpty(member)) {
        members.emplace_back(std::string(f.key), toValue(member));
      } else if (f.empty == Empty::Null) {
        members.emplace_back(std::string(f.key), nullptr);
      }
    };
    std::apply([&](const auto&... f) { (write(f), ...); }, T::kFields);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by base::json records");
  }
}

template <class T>
Result<void> streamValue(StreamEncoder& out, const T& value) {
  using detail::IsMap, detail::IsOptional, detail::IsVector;
  if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    return out.value(value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return out.value(Value(nullptr));
    return streamValue(out, *value);
  } else if constexpr (IsVector<T>::value) {
    out.beginArray();
    for (const auto& item : value) TRY(streamValue<typename T::value_type>(out, item));
    out.end();
    return {};
  } else if constexpr (IsMap<T>::value) {
    out.beginObject();
    for (const auto& [key, item] : value) {
      out.key(key);
      TRY(streamValue(out, item));
    }
    out.end();
    return {};
  } else if constexpr (Record<T>) {
    static_assert(detail::nullOnlyOnLists<T>(), "NullWhenEmpty is for vectors and maps");
    out.beginObject();
    Result<void> written;
    auto write = [&](const auto& f) {
      if (!written) return;
      const auto& member = value.*(f.member);
      if (f.empty == Empty::Written || !detail::isEmpty(member)) {
        out.key(f.key);
        written = streamValue(out, member);
      } else if (f.empty == Empty::Null) {
        out.key(f.key);
        written = out.value(Value(nullptr));
      }
    };
    std::apply([&](const auto&... f) { (write(f), ...); }, T::kFields);
    TRY(written);
    out.end();
    return {};
  } else {
    // Scalars, times and raw values allocate nothing worth skipping.
    return out.value(toValue(value));
  }
}

template <Record T>
Result<std::string> encode(const T& record, const Options& options) {
  return encode(toValue(record), options);
}

template <class T>
Result<T> fromValue(const Value& value, Strictness strictness) {
  T out{};
  detail::Decoder decoder(strictness);
  if (!detail::decodeInto(decoder, value, out)) return fail(decoder.error());
  return out;
}

template <class T>
Result<T> decode(std::string_view text, Strictness strictness, const ParseOptions& options) {
  auto value = TRY(parse(text, options));
  return fromValue<T>(value, strictness);
}

}  // namespace base::json
