/*
 * Turns JSON values into one uniform shape and renders them as text by walking them recursively.
 * Objects are visited through sortedMembers in both walks, so output does not depend on the order
 * in which a value stores its keys. The member lookups build on one another: the typed reads go
 * through member, which answers an absent key with a shared null, so absence and a wrong type take
 * the same path. Nothing here fails; an unexpected value falls back to a default.
 */
#include "ticket/generic_value.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace ticket {
namespace {

// A function-local static, because member returns a reference that must stay valid after the call.
const base::json::Value& nullValue() {
  static const base::json::Value kNull;
  return kNull;
}

// The pointers borrow from v, so v must outlive the returned list and stay unchanged while it is
// in use.
std::vector<std::pair<std::string, const base::json::Value*>> sortedMembers(const base::json::Value& v) {
  std::vector<std::pair<std::string, const base::json::Value*>> members;
  for (const auto& [key, value] : v.items()) members.emplace_back(key, &value);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

// The double form is tried first, so an integer 1000000 prints as "1e+06"; a number with no double
// form prints its own text.
std::string numberText(const base::json::Value& v) {
  if (auto d = base::json::toDouble(v)) return base::formatFloat(*d, base::FloatForm::General);
  if (auto text = base::json::numberText(v)) return std::string(*text);
  return "0";
}

}  // namespace

base::json::Value generic(const base::json::Value& v) {
  if (base::json::isNumber(v)) {
    // The integer 3 and the decimal 3.0 both end up as the double 3.
    if (auto d = base::json::toDouble(v)) return base::json::Value(*d);
    return v;
  }
  if (v.is_array()) {
    base::json::Value out = base::json::Value::array();
    for (const auto& item : v) out.push_back(generic(item));
    return out;
  }
  if (v.is_object()) {
    base::json::Value out = base::json::Value::object();
    for (const auto& [key, value] : sortedMembers(v)) out[key] = generic(*value);
    return out;
  }
  return v;
}

Object generic(const Object& object) {
  Object out;
  // The source map is already in key order and its keys are unique, so each emplace inserts.
  for (const auto& [key, value] : object) out.emplace(key, generic(value));
  return out;
}

std::string plainText(const base::json::Value& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (base::json::isNumber(v)) return numberText(v);
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const auto& item : v) out += (out.empty() ? "" : " ") + plainText(item);
    return "[" + out + "]";
  }
  if (v.is_object()) {
    for (const auto& [key, value] : sortedMembers(v)) out += (out.empty() ? "" : " ") + key + ":" + plainText(*value);
    return "map[" + out + "]";
  }
  return "<nil>";
}

std::string plainText(const Object& object) {
  std::string out;
  for (const auto& [key, value] : object) out += (out.empty() ? "" : " ") + key + ":" + plainText(value);
  return "map[" + out + "]";
}

const base::json::Value& member(const Object& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullValue() : it->second;
}

// Returns a copy of the members, so the result stays usable after object is gone, unlike the
// reference member gives.
Object objectMember(const Object& object, const std::string& key) {
  const auto& v = member(object, key);
  Object out;
  if (!v.is_object()) return out;
  for (const auto& [k, value] : v.items()) out.insert_or_assign(k, value);
  return out;
}

std::string textMember(const Object& object, const std::string& key) {
  const auto& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

bool boolMember(const Object& object, const std::string& key) {
  const auto& v = member(object, key);
  return v.is_boolean() && v.get<bool>();
}

}  // namespace ticket
