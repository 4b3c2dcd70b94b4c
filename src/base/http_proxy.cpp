#include "base/http_proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace base::http::internal {

namespace {

std::string proxyVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// A literal address as 16 bytes (IPv4 mapped into IPv6), or false.
bool addressBytes(std::string_view text, unsigned char out[16], int& bits) {
  const std::string s(text);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
    bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    bits = 128;
    return true;
  }
  return false;
}

bool addressInRange(std::string_view host, std::string_view entry) {
  unsigned char h[16], e[16];
  int hostBits = 0, entryBits = 0;
  if (!addressBytes(host, h, hostBits)) return false;
  std::string_view address = entry;
  std::optional<int> prefix;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    const std::string digits(entry.substr(slash + 1));
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = std::stoi(digits);
  }
  if (!addressBytes(address, e, entryBits) || entryBits != hostBits) return false;
  int bits = prefix.value_or(entryBits);
  if (bits > entryBits) return false;
  bits += 128 - entryBits;  // an IPv4 range covers the mapped prefix too
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((h[i] & mask) != (e[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool noProxyCovers(std::string_view list, std::string_view rawHost) {
  std::string host = toLowerASCII(rawHost);
  while (host.ends_with('.')) host.pop_back();
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = toLowerASCII(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (addressInRange(host, entry)) return true;
    while (entry.starts_with('.')) entry.erase(0, 1);
    while (entry.ends_with('.')) entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<Url>> proxyFromEnvironment(const Url& target) {
  std::string value = target.scheme == "https" ? proxyVariable({"https_proxy", "HTTPS_PROXY"})
                                               : proxyVariable({"http_proxy"});
  if (value.empty()) value = proxyVariable({"all_proxy", "ALL_PROXY"});
  if (value.empty()) return std::optional<Url>();
  if (noProxyCovers(proxyVariable({"no_proxy", "NO_PROXY"}), target.host)) return std::optional<Url>();
  if (schemeOf(value).empty() || value.find("://") == std::string::npos) value = "http://" + value;
  auto proxy = parseUrl(value);
  if (!proxy) return fail(errorf("proxy: %s", proxy.error().text()));
  if (proxy->scheme != "http") return fail(errorf("proxy scheme %q is not supported", proxy->scheme));
  if (!proxy->explicitPort) proxy->port = "1080";  // libcurl's default proxy port
  return std::optional<Url>(std::move(*proxy));
}

}  // namespace base::http::internal
