#include "runner/core_api_url.h"

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"

namespace runner {
namespace {

constexpr std::string_view kNotAbsolute = "runtime token issuer requires an absolute core API URL";

base::Error notAbsolute(std::string_view reason) { return base::Error(std::string(kNotAbsolute) + ": " + std::string(reason)); }

// The parts of an absolute URL with an authority, its host one the kit
// accepts. A refused authority is named as the workflow API's client names
// it, never with what may be a password: user information cut short by a
// raw '/', '?' or '#', an '@' after the host, an empty or bad port, a host
// the kit does not read.
base::Result<base::url::Parts> splitURL(std::string_view s) {
  auto parts = base::url::split(s);
  if (!parts || std::ranges::any_of(parts->authority, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
      })) {
    return base::fail(kNotAbsolute);
  }
  if (parts->authority.empty()) return base::fail(kNotAbsolute);
  const base::url::Userinfo userinfo = base::url::findUserinfo(s);
  if (userinfo.cutShort) return base::fail(notAbsolute(base::url::kCutShortReason));
  if (userinfo.beyondAuthority) return base::fail(notAbsolute(base::url::kBeyondAuthorityReason));
  if (auto authority = base::url::parseAuthority(parts->authority); !authority) {
    return base::fail(notAbsolute(authority.error().text()));
  }
  return *parts;
}

}  // namespace

base::Result<std::string> normalizeCoreAPIBaseURL(std::string_view url) {
  std::string_view s = base::trimSpace(url);
  if (s.ends_with('/')) s.remove_suffix(1);
  if (std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::fail(kNotAbsolute);
  }
  const base::url::Parts parts = TRY(splitURL(s));
  std::string_view path = parts.path;
  std::string_view trimmed = path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.ends_with("/api")) path = trimmed.substr(0, trimmed.size() - 4);
  // Query and fragment stay as given.
  const std::string_view rest = s.substr(s.find("://") + 3 + parts.authority.size() + parts.path.size());
  std::string out = parts.scheme + "://" + std::string(parts.authority) + std::string(path) + std::string(rest);
  if (out.ends_with('/')) out.pop_back();
  return out;
}

bool hasLoopbackHost(std::string_view url) {
  auto parts = base::url::split(url);
  if (!parts) return false;
  auto authority = base::url::parseAuthority(parts->authority);
  return authority && authority->host.loopback();
}

}  // namespace runner
