// Workflow state data as the developer commands show it: read the way a
// generic JSON decoder reads it (every number a float64, objects as maps),
// printed as JSON or in the plain "%v" form their messages embed.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace ticket {

using Object = std::map<std::string, base::json::Value>;

// v with every number as a double and every object's keys in byte order,
// nested values included. A number beyond the double range keeps its text.
base::json::Value generic(const base::json::Value& v);
Object generic(const Object& object);

// The plain form of v: null "<nil>", numbers as float64 values print ("3",
// "1.5", "1e+06"), strings unquoted, lists "[a b]", objects "map[k:v ...]"
// with sorted keys.
std::string plainText(const base::json::Value& v);
std::string plainText(const Object& object);

// The member key of a map; null when absent.
const base::json::Value& member(const Object& object, const std::string& key);

// Typed reads of a member where a missing value or another JSON type counts
// as empty: an empty object, "", false.
Object objectMember(const Object& object, const std::string& key);
std::string textMember(const Object& object, const std::string& key);
bool boolMember(const Object& object, const std::string& key);

}  // namespace ticket
