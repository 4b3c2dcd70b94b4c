#include "runner/core_api_url.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace runner {
namespace {

constexpr std::string_view kNotAbsolute = "runtime token issuer requires an absolute core API URL";

// The parts of an absolute URL with an authority, as cut from its text.
struct URLParts {
  std::string scheme;  // lower-cased
  std::string_view authority;
  std::string_view path;
  std::string_view rest;  // "?query#fragment", as given
};

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool hasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

// The host of an authority: what follows the user information, without the
// port; an IPv6 literal keeps no brackets.
std::string_view hostOf(std::string_view authority) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
  }
  return authority.substr(0, std::min(authority.find(':'), authority.size()));
}

base::Result<URLParts> splitURL(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || !validScheme(s.substr(0, colon))) return base::fail(kNotAbsolute);
  std::string_view afterScheme = s.substr(colon + 1);
  if (!afterScheme.starts_with("//")) return base::fail(kNotAbsolute);
  afterScheme.remove_prefix(2);
  URLParts parts;
  parts.scheme = base::toLowerASCII(s.substr(0, colon));
  const size_t authorityEnd = std::min(afterScheme.find_first_of("/?#"), afterScheme.size());
  parts.authority = afterScheme.substr(0, authorityEnd);
  const std::string_view tail = afterScheme.substr(authorityEnd);
  const size_t pathEnd = std::min(tail.find_first_of("?#"), tail.size());
  parts.path = tail.substr(0, pathEnd);
  parts.rest = tail.substr(pathEnd);
  if (hostOf(parts.authority).empty() || hasControlOrSpace(parts.authority)) return base::fail(kNotAbsolute);
  return parts;
}

}  // namespace

base::Result<std::string> normalizeCoreAPIBaseURL(std::string_view url) {
  std::string_view s = base::trimSpace(url);
  if (s.ends_with('/')) s.remove_suffix(1);
  if (std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::fail(kNotAbsolute);
  }
  const URLParts parts = TRY(splitURL(s));
  std::string_view path = parts.path;
  std::string_view trimmed = path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.ends_with("/api")) path = trimmed.substr(0, trimmed.size() - 4);
  std::string out = parts.scheme + "://" + std::string(parts.authority) + std::string(path) + std::string(parts.rest);
  if (out.ends_with('/')) out.pop_back();
  return out;
}

bool hasLoopbackHost(std::string_view url) {
  auto parts = splitURL(url);
  if (!parts) return false;
  const std::string host = base::toLowerASCII(hostOf(parts->authority));
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal, four parts.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3 && !host.ends_with('.') && host.find("..") == std::string::npos;
}

}  // namespace runner
