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
// HTTPS_PROXY; then all_proxy and ALL_PROXY. A host that no_proxy (then
// NO_PROXY) names goes direct. Only http:// proxies are spoken (a value
// without a scheme is one); any other scheme is an error.
Result<std::optional<Url>> proxyFromEnvironment(const Url& target);

// True when the no_proxy list (entries separated by commas or blanks)
// covers host: "*", the host itself, a domain it lies in ("example.com" or
// ".example.com" for "a.example.com"), or an address range such as
// "10.0.0.0/8" for a literal address.
bool noProxyCovers(std::string_view list, std::string_view host);

}  // namespace base::http::internal
