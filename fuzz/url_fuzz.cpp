// Arbitrary bytes as a URL, an authority and a host: the parsers every
// allow-list, the proxy choice and the certificate check trust. What one
// parser accepts the others must read the same way: a host written back
// parses to itself, the URL's loopback flag is the host's, and a URL with
// its user information dropped still parses, without it, and to the same
// host unless an '@' past the authority hides the host too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_url.h"
#include "base/url.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void exerciseHost(std::string_view text) {
  auto host = base::url::parseHost(text);
  if (!host) return;
  check(base::url::isIPLiteral(text) == host->isAddress());
  auto again = base::url::parseHost(host->text);
  check(again.has_value());
  check(again->text == host->text && again->kind == host->kind && again->bytes == host->bytes);
  check(again->loopback() == host->loopback());
}

void exerciseUrl(std::string_view text) {
  (void)base::url::parseAuthority(text);
  if (auto parts = base::url::split(text)) (void)base::url::parseAuthority(parts->authority);

  namespace http = base::http::internal;
  auto url = http::parseUrl(text);
  if (!url) return;
  auto host = base::url::parseHost(url->host);
  check(host.has_value() && host->text == url->host);
  check(host->loopback() == url->loopback);
  (void)url->hostHeader();
  (void)url->target();
  (void)url->authority();
  (void)http::percentDecode(url->userinfo);
  (void)http::resolveReference(*url, text);

  // An '@' past the authority hides everything up to it, the host among it:
  // the display may hide too much, never too little, and what is left need
  // not be a URL.
  const auto parts = base::url::split(text);
  const size_t lastAt = text.rfind('@');
  const bool atPastAuthority =
      parts && lastAt != std::string_view::npos &&
      lastAt >= static_cast<size_t>(parts->authority.data() - text.data()) + parts->authority.size();
  auto shown = http::parseUrl(base::url::redact(text));
  if (atPastAuthority) {
    check(!shown || shown->userinfo.empty());
  } else {
    check(shown.has_value());
    check(shown->userinfo.empty() && shown->host == url->host && shown->port == url->port);
  }
  auto absolute = http::parseUrl(url->absolute());
  check(absolute.has_value() && absolute->host == url->host && absolute->userinfo.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exerciseHost(text);
  exerciseUrl(text);
  return 0;
}
