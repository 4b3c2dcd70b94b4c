#include "base/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace base::url {

namespace {

enum class Mode { PathSegment, IdentifierSegment, QueryComponent };

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool shouldEscape(unsigned char c, Mode mode) {
  if (isUnreserved(c)) return false;
  // A path segment keeps the reserved bytes that cannot split or end it.
  if (mode == Mode::PathSegment) {
    return std::string_view("$&+:=@").find(static_cast<char>(c)) == std::string_view::npos;
  }
  if (mode == Mode::IdentifierSegment) {
    return std::string_view("$&+:=").find(static_cast<char>(c)) == std::string_view::npos;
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

std::string identifierPathEscape(std::string_view s) { return escape(s, Mode::IdentifierSegment); }

std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

void Values::add(std::string key, std::string value) { values_[std::move(key)].push_back(std::move(value)); }

void Values::set(std::string key, std::string value) { values_[std::move(key)] = {std::move(value)}; }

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

namespace {

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isUrlDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isUrlDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A label the resolver would read as a number: decimal, octal or hex.
bool numericLabel(std::string_view label) {
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return allOf(label.substr(2), isHexDigit);
  }
  return allOf(label, isUrlDigit);
}

// Four decimal parts of 0 to 255, no leading zeros, nothing else.
bool canonicalIPv4(std::string_view s, std::array<unsigned char, 16>& bytes) {
  bytes.fill(0);
  bytes[10] = bytes[11] = 0xff;
  for (int part = 0; part < 4; ++part) {
    const size_t end = part < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return false;
    const std::string_view digits = s.substr(0, end);
    if (digits.empty() || digits.size() > 3 || !allOf(digits, isUrlDigit)) return false;
    if (digits.size() > 1 && digits[0] == '0') return false;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    if (value > 255) return false;
    bytes[12 + part] = static_cast<unsigned char>(value);
    s.remove_prefix(part < 3 ? end + 1 : end);
  }
  return s.empty();
}

}  // namespace

bool Host::loopback() const {
  // The unspecified addresses (0.0.0.0, ::) dial this host as well.
  static constexpr std::array<unsigned char, 16> kUnspecified{};
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto mappedThisHost = [&] {
    return std::equal(kMapped, kMapped + 12, bytes.begin()) &&
           (bytes[12] == 127 || std::all_of(bytes.begin() + 12, bytes.end(), [](unsigned char b) { return b == 0; }));
  };
  switch (kind) {
    case Kind::Name: return text == "localhost" || text == "localhost.";
    case Kind::IPv4: return mappedThisHost();
    case Kind::IPv6: return bytes == kLoopback || bytes == kUnspecified || mappedThisHost();
  }
  return false;
}

Result<Host> parseHost(std::string_view text) {
  if (text.empty()) return fail("empty host");
  Host host;
  if (text.find(':') != std::string_view::npos) {
    // No zone: a "%eth0" would name an interface of this machine.
    in6_addr v6{};
    const std::string s(text);
    if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return fail("invalid IPv6 address");
    char canonical[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
    host.kind = Host::Kind::IPv6;
    host.text = canonical;
    std::memcpy(host.bytes.data(), &v6, 16);
    return host;
  }
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Sent raw, such a name reaches the resolver, the Host field and the
    // certificate check each in its own reading.
    if (b >= 0x80) return fail("non-ASCII host name: write it in its punycode form (xn--)");
    if (b <= 0x20 || b == 0x7f || std::string_view("/?#@[]\\%").find(c) != std::string_view::npos) {
      return fail("invalid character in host name");
    }
  }
  std::string_view last = text;
  if (last.ends_with('.')) last.remove_suffix(1);
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  if (numericLabel(last)) {
    if (!canonicalIPv4(text, host.bytes)) return fail("IPv4 address not in canonical dotted-decimal form");
    host.kind = Host::Kind::IPv4;
    host.text = std::string(text);
    return host;
  }
  host.text = toLowerASCII(text);
  return host;
}

bool isIPLiteral(std::string_view host) {
  auto parsed = parseHost(host);
  return parsed && parsed->isAddress();
}

std::optional<Parts> split(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !url.substr(colon).starts_with("://")) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !(isUrlDigit(c) || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  Parts parts;
  parts.scheme = toLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    parts.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    parts.hasQuery = true;
    rest = rest.substr(0, question);
  }
  const size_t slash = std::min(rest.find('/'), rest.size());
  parts.authority = rest.substr(0, slash);
  parts.path = rest.substr(slash);
  return parts;
}

Result<Authority> parseAuthority(std::string_view authority) {
  Authority out;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    out.hasUserinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view hostText;
  std::string_view after;
  const bool bracketed = authority.starts_with('[');
  if (bracketed) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    hostText = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail("bad port");
  } else {
    const size_t colon = authority.rfind(':');
    hostText = authority.substr(0, colon);
    if (colon != std::string_view::npos) after = authority.substr(colon);
  }
  if (!after.empty()) {
    out.hasPort = true;
    out.port = after.substr(1);
    // "host:/pw@real": an empty port is how a password cut short by its own
    // '/' most often looks.
    if (out.port.empty()) return fail("empty port");
    if (!allOf(out.port, isUrlDigit)) return fail("bad port");
    // One range for every caller: a port no socket can have is refused
    // where the URL is read, not when it is first dialled.
    const std::string_view digits = out.port.substr(std::min(out.port.find_first_not_of('0'), out.port.size()));
    if (digits.empty() || digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return fail("bad port");
  }
  if (hostText.empty()) return fail("no host");
  auto host = parseHost(hostText);
  if (!host) return fail(errorf("bad host %q: %s", hostText, host.error().text()));
  // Brackets hold an IPv6 address and nothing else holds one.
  if (bracketed != (host->kind == Host::Kind::IPv6)) return fail(errorf("bad host %q", hostText));
  out.host = std::move(*host);
  return out;
}

namespace {

// A name of letters, digits, '.', '_' and '-' or an address, with digits
// after a ':': what a user information cut short hardly ever looks like.
bool plainHostAndPort(std::string_view authority) {
  auto parsed = parseAuthority(authority);
  if (!parsed || parsed->hasUserinfo) return false;
  if (parsed->host.isAddress()) return true;
  return std::ranges::all_of(parsed->host.text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isUrlDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

// The length of a leading "scheme:", or 0.
size_t schemePrefix(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return i == 0 ? 0 : i + 1;
    if (!alpha && (i == 0 || !(isUrlDigit(c) || c == '+' || c == '-' || c == '.'))) return 0;
  }
  return 0;
}

}  // namespace

Userinfo findUserinfo(std::string_view url) {
  if (const auto parts = split(url)) {
    const size_t begin = static_cast<size_t>(parts->authority.data() - url.data());
    const size_t end = begin + parts->authority.size();
    const size_t at = parts->authority.rfind('@');
    const size_t last = url.rfind('@');
    if (last == std::string_view::npos || last < begin) return {};
    if (last < end) return {begin, begin + at + 1};
    // An '@' after the authority: "http://deploy:12345/678S3cret@host/" may
    // be a password holding a raw '/', so all of it up to that '@' is hidden.
    // "http://u@mail.test:pa/ss@host/": an '@' in the user name as well.
    const auto hostAndPort = at == std::string_view::npos ? parts->authority : parts->authority.substr(at + 1);
    return {begin, last + 1, !plainHostAndPort(hostAndPort), true};
  }
  // A mistyped URL is refused anyway: whatever may be user information goes,
  // through the last '@' as in a well-formed one, for a password may hold a
  // raw '/' ("https:/deploy:s3@cr/et@host/"). Without slashes after it, a
  // "name:" other than http or https is as likely a user name ("deploy:pw@h").
  const size_t scheme = schemePrefix(url);
  size_t begin = scheme;
  while (begin < url.size() && (url[begin] == '/' || url[begin] == '\\')) ++begin;
  if (begin == scheme) {
    const std::string name = toLowerASCII(url.substr(0, scheme));
    if (name != "http:" && name != "https:") begin = 0;
  }
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return {};
  return {begin, at + 1};
}

std::string redact(std::string_view url) {
  const Userinfo hidden = findUserinfo(url);
  return std::string(url.substr(0, hidden.begin)) + std::string(url.substr(hidden.end));
}

}  // namespace base::url
