/*
 * Decides from the environment whether a request goes through a proxy, and through which.
 * proxyFromEnvironment() takes the first non-empty variable for the target's scheme, lets loopback
 * and no_proxy hosts go direct, and parses what remains into a Url. noProxyCovers() splits the
 * list and compares each entry either as an address or as a name, depending on what the host is.
 * Nothing is cached: the variables are read again on each call.
 */
#include "base/http_proxy.h"

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace base::http::internal {

namespace {

// A variable that is set but empty counts as unset, so the next name gets its turn.
std::string proxyVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Whether an address entry ("10.0.0.0/8", "::1", "fd00::/8") covers an
// address host. An IPv4 entry is read in the mapped space, so that it also
// covers ::ffff:a.b.c.d.
bool addressCovers(const url::Host& host, std::string_view entry) {
  std::string_view address = entry;
  std::optional<int> prefix;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    const std::string_view digits = entry.substr(slash + 1);
    // At most three digits keep std::stoi from throwing on overflow; a prefix that is still too
    // large is refused below.
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    prefix = std::stoi(std::string(digits));
  }
  auto parsed = url::parseHost(address);
  if (!parsed || !parsed->isAddress()) return false;
  const int width = parsed->kind == url::Host::Kind::IPv4 ? 32 : 128;
  int bits = prefix.value_or(width);
  if (bits > width) return false;
  bits += 128 - width;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((host.bytes[i] & mask) != (parsed->bytes[i] & mask)) return false;
  }
  return true;
}

// A name entry covers the name and the names under it.
bool nameCovers(std::string_view host, std::string_view entry) {
  while (entry.starts_with('.')) entry.remove_prefix(1);
  while (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The dot before the suffix is what keeps "example.com" from covering "badexample.com", while
  // "a.example.com" has one there and matches.
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

bool noProxyCovers(std::string_view list, std::string_view rawHost, std::string_view port) {
  if (trimSpace(list) == "*") return true;
  auto parsed = url::parseHost(rawHost);
  if (!parsed) return false;
  url::Host host = std::move(*parsed);
  while (host.text.ends_with('.')) host.text.pop_back();
  size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop. Runs of separators give empty
  // entries, which are skipped.
  while (start <= list.size()) {
    size_t end = list.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = toLowerASCII(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    // "host:port", "[v6]:port", "[v6]" and "[v6]/bits"; an entry with
    // several colons and no brackets is a bare IPv6 address or range.
    std::string hostPart = entry;
    std::string entryPort;
    if (entry.starts_with('[')) {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      // Any prefix length after the bracket is joined on again, so "[fd00::]/8" reaches
      // addressCovers() as "fd00::/8".
      hostPart = entry.substr(1, close - 1);
      const std::string after = entry.substr(close + 1);
      if (after.starts_with('/')) {
        hostPart += after;
      } else if (after.starts_with(':')) {
        entryPort = after.substr(1);
      } else if (!after.empty()) {
        continue;
      }
    } else if (std::ranges::count(entry, ':') == 1) {
      const auto colon = entry.find(':');
      hostPart = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    // Ports are compared as text, and an entry without one covers every port.
    if (!entryPort.empty() && entryPort != port) continue;
    if (host.isAddress() ? addressCovers(host, hostPart) : nameCovers(host.text, hostPart)) return true;
  }
  return false;
}

Result<std::optional<Url>> proxyFromEnvironment(const Url& target) {
  std::string value = target.scheme == "https" ? proxyVariable({"https_proxy", "HTTPS_PROXY"})
                                               : proxyVariable({"http_proxy"});
  if (value.empty()) value = proxyVariable({"all_proxy", "ALL_PROXY"});
  // Loopback never leaves the machine, whatever the variables say.
  if (value.empty() || target.loopback) return std::optional<Url>();
  if (noProxyCovers(proxyVariable({"no_proxy", "NO_PROXY"}), target.host, target.port)) return std::optional<Url>();
  // Both tests are needed: in "proxy:3128" the part before the colon could pass for a scheme, but
  // without "://" the value is still taken as host and port.
  if (schemeOf(value).empty() || value.find("://") == std::string::npos) value = "http://" + value;
  auto proxy = parseUrl(value);
  if (!proxy) return fail(errorf("proxy: %s", proxy.error().text()));
  if (proxy->scheme != "http") return fail(errorf("proxy scheme %q is not supported", proxy->scheme));
  if (!proxy->explicitPort) proxy->port = "1080";  // libcurl's default proxy port
  return std::optional<Url>(std::move(*proxy));
}

}  // namespace base::http::internal
