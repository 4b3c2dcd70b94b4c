#include "base/url.h"

#include <arpa/inet.h>

namespace base::url {

namespace {

enum class Mode { PathSegment, QueryComponent };

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool shouldEscape(unsigned char c, Mode mode) {
  if (isUnreserved(c)) return false;
  // A path segment keeps the reserved bytes that cannot split or end it.
  if (mode == Mode::PathSegment) {
    return std::string_view("$&+:=@").find(static_cast<char>(c)) == std::string_view::npos;
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string pathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }

std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

void Values::add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

void Values::set(std::string key, std::string value) {
  values_[std::move(key)] = {std::move(value)};
}

std::string Values::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string Values::encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    std::string escapedKey = queryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out.append(escapedKey).append("=").append(queryEscape(value));
    }
  }
  return out;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace base::url
