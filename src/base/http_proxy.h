// Which proxy, if any, carries a request: the environment's proxy variables
// read as libcurl reads them, so operators keep the settings they have.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http_url.h"
#include "base/result.h"

namespace base::http::internal {

// For an http URL only the lower-case http_proxy (a CGI server sets
// HTTP_PROXY from a request header); for https, https_proxy then
// HTTPS_PROXY; then all_proxy and ALL_PROXY. Every spelling of this host
// (url::Host::loopback) and a host that no_proxy (then NO_PROXY) covers go
// direct. Only http:// proxies are spoken (a value
// without a scheme is one); any other scheme is an error.
Result<std::optional<Url>> proxyFromEnvironment(const Url& target);

// True when the no_proxy list (entries separated by commas or blanks)
// covers host and port, as curl matches: "*" as the whole value covers
// everything; a name entry covers the name and the names under it
// ("example.com" or ".example.com" for "a.example.com") but never an
// address; an address or range entry ("127.0.0.1", "10.0.0.0/8", "[::1]",
// "fd00::/8") covers addresses only, an IPv4 one also their ::ffff: form;
// an entry with a port ("host:8080", "[::1]:8080") covers that port only.
bool noProxyCovers(std::string_view list, std::string_view host, std::string_view port);

}  // namespace base::http::internal
