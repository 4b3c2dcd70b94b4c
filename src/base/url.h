// URL escaping as our peers' URLs were built: path segments, query
// components and whole query strings, byte for byte what the other side
// expects to receive (and signs or compares).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base::url {

// Escapes s for use as one path segment: '/', '?', ';' and ',' become %XX,
// while ':', '@', '&', '=', '+' and '$' stay. Space is "%20".
std::string pathEscape(std::string_view s);

// Escapes s for use as a query key or value: every reserved byte becomes %XX
// and space becomes '+'.
std::string queryEscape(std::string_view s);

// Whether host is an IPv4 or IPv6 address written out (no brackets), not a
// name.
bool isIPLiteral(const std::string& host);

// Query parameters: each key holds its values in the order added.
class Values {
 public:
  void add(std::string key, std::string value);
  // Replaces every value of key.
  void set(std::string key, std::string value);
  // The first value of key, or "" when it has none.
  std::string get(const std::string& key) const;
  bool has(const std::string& key) const { return values_.contains(key); }
  bool empty() const { return values_.empty(); }

  // "a=1&b=x+y": keys sorted bytewise, values in insertion order, both
  // query-escaped; "" when empty.
  std::string encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace base::url
