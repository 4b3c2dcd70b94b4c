/*
 * Takes a replay target's URL apart, writes it back as text and merges event parameters into its
 * query. parseTargetURL settles user information and the fragment first, then parseReference peels
 * off the scheme, the query, the authority and the path in that order, each step working on what
 * the former left. Reasons for a refusal quote pieces of the input through Quoter, which must
 * therefore see the same buffer the pieces point into. TargetURL carries the path both decoded and
 * as written, and text() chooses between the two.
 */
#include "forwarder/target_url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace forwarder {

namespace {

bool isAlnum(unsigned char c) { return std::isalnum(c) != 0; }

bool oneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

enum class Unescape { Path, Query };

// What a reason may quote of the URL parsed: nothing of its user
// information (base::url::findUserinfo), which may be a password whatever
// the shape it was written in.
class Quoter {
 public:
  // With no URL there is nothing to hide. mergeQuery and TargetURL::text unescape this way, and
  // both drop the error text.
  Quoter() = default;
  // Only a view is kept, so the URL's text must outlive the Quoter.
  explicit Quoter(std::string_view url) : url_(url), hidden_(base::url::findUserinfo(url)) {}
  // " \"piece\"" (Go-quoted), or "" when piece, a view into the URL,
  // overlaps what is hidden.
  std::string operator()(std::string_view piece) const {
    if (!hidden_.empty()) {
      // The offset is a pointer difference, valid only because piece lies in the buffer of url_. A
      // copy of the piece would give a meaningless position.
      const auto at = static_cast<size_t>(piece.data() - url_.data());
      // Both ranges are half-open. With bytes 7 to 14 hidden (end 15), a piece of 3 bytes at 14
      // overlaps and is left out, while one at 15 is quoted.
      if (at < hidden_.end && hidden_.begin < at + piece.size()) return "";
    }
    return base::sprintf(" %q", piece);
  }

 private:
  std::string_view url_;
  base::url::Userinfo hidden_;
};

// %XX decoded; in a query '+' is a blank. Error: the reason text.
base::Result<std::string> unescape(std::string_view s, Unescape mode, const Quoter& quote = Quoter()) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow: in "a%4" the '%' is at 1, and 1 + 2 reaches the size 3, so it is
      // refused before s[i + 2] is read.
      if (i + 2 >= s.size() || base::hexDigitValue(s[i + 1]) < 0 || base::hexDigitValue(s[i + 2]) < 0) {
        return base::fail(base::errorf("invalid URL escape%s", quote(s.substr(i, std::min<size_t>(3, s.size() - i)))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. Once decoded it looks like a path separator, which is
      // why the raw path is kept as well.
      out.push_back(static_cast<char>(base::hexDigitValue(s[i + 1]) * 16 + base::hexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Unescape::Query) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A path as written that the request line may carry unchanged.
bool validEncodedPath(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return isAlnum(static_cast<unsigned char>(c)) || oneOf(c, "-_.~!$&'()*+,;=:@/[]%"); });
}

struct Scheme {
  std::string scheme;
  std::string_view rest;
};

base::Result<Scheme> splitScheme(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Scheme{"", s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      std::string scheme = base::toLowerASCII(s.substr(0, i));
      return Scheme{std::move(scheme), s.substr(i + 1)};
    }
    return Scheme{"", s};
  }
  return Scheme{"", s};
}

bool validOptionalPort(std::string_view port) {
  // No port at all is fine, and so is a bare ":", since the digit test holds for an empty rest.
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::ranges::all_of(port.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an authority, checked as the relay's peers check it.
base::Result<std::string> parseHost(std::string_view host, const Quoter& quote) {
  std::string_view port;
  if (host.starts_with('[')) {
    // The brackets stay part of the host and their colons are not taken for a port: "[::1]:8080"
    // gives the host "[::1]" and the port ":8080".
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    port = host.substr(close + 1);
    if (!validOptionalPort(port)) return base::fail(base::errorf("invalid port%s after host", quote(port)));
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    if (!validOptionalPort(port)) return base::fail(base::errorf("invalid port%s after host", quote(port)));
    host = host.substr(0, colon);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || isAlnum(b) || oneOf(c, "-_.~!$&'()*+,;=:[]<>\"%")) continue;
    return base::fail(base::errorf("invalid character%s in host name", quote(host.substr(i, 1))));
  }
  return std::string(host);
}

bool validUserinfo(std::string_view s) {
  // '@' is allowed because the authority is split at its last '@': "a@b@host" has the user
  // information "a@b".
  return std::ranges::all_of(
      s, [](char c) { return isAlnum(static_cast<unsigned char>(c)) || oneOf(c, "-._:~!$&'()*+,;=%@"); });
}

base::Result<TargetURL> parseReference(std::string_view text, const Quoter& quote) {
  // Raw bytes are tested before any splitting, so no part can hold a line break as written. An
  // escape such as "%0A" passes here.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::fail("net/url: invalid control character in URL");
  }
  TargetURL url;
  auto [scheme, rest] = TRY(splitScheme(text));
  url.scheme = std::move(scheme);
  // The query goes first, so that a '/', ':' or '@' inside it is not mistaken for part of the path
  // or authority.
  if (rest.ends_with('?') && std::ranges::count(rest, '?') == 1) {
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // An opaque reference ("mailto:x") has no host and no path of its own.
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    const auto slash = std::min(rest.find('/'), rest.size());
    const auto authority = rest.substr(0, slash);
    rest = rest.substr(slash);
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos && !validUserinfo(authority.substr(0, at))) {
      return base::fail("net/url: invalid userinfo");
    }
    url.host = TRY(parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), quote));
    url.authority = std::string(authority);
  }
  url.path = TRY(unescape(rest, Unescape::Path, quote));
  url.rawPath = std::string(rest);
  return url;
}

}  // namespace

std::string TargetURL::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) return out + opaque + (rawQuery.empty() ? "" : "?" + rawQuery);
  if (!scheme.empty() || !authority.empty()) out += "//" + authority;
  // A caller may change path after parsing. "/a%2Fb" is written back as it stands while path is
  // still "/a/b"; with any other path the raw form would be stale, so path is escaped afresh.
  const bool rawStillValid = validEncodedPath(rawPath) && unescape(rawPath, Unescape::Path) == path;
  std::string escaped = rawStillValid ? rawPath : escapePath(path);
  // Without the slash a relative path would run into the authority: "h:80" and "x" would read
  // "h:80x".
  if (!escaped.empty() && escaped.front() != '/' && !authority.empty()) out += "/";
  out += escaped;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

base::Result<TargetURL> parseTargetURL(std::string_view text) {
  // What is shown of the URL never carries its user information.
  const auto refuse = [&](std::string_view reason) {
    return base::fail(base::errorf("parse %q: %s", base::url::redact(text), reason));
  };
  // The user information's own '/', '?' or '#' ends the authority early:
  // the HTTP client would refuse it too.
  if (base::url::findUserinfo(text).cutShort) return refuse(base::url::kCutShortReason);
  // The fragment never reaches the server.
  auto parsed = parseReference(text.substr(0, text.find('#')), Quoter(text));
  if (!parsed) return refuse(parsed.error().text());
  return parsed;
}

std::string mergeQuery(std::string_view rawQuery, const std::map<std::string, std::string>& params) {
  base::url::Values values;
  while (!rawQuery.empty()) {
    const auto amp = std::min(rawQuery.find('&'), rawQuery.size());
    const auto pair = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(std::min(amp + 1, rawQuery.size()));
    // A pair containing ';' is dropped whole instead of being split there.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), Unescape::Query);
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), Unescape::Query);
    // One bad escape costs only its own pair: "a=%zz&b=2" keeps b.
    if (key && value) values.add(std::move(*key), std::move(*value));
  }
  // Parameters are set after the query's own pairs, so they win: "a=1&a=2" with a=9 leaves the
  // single value 9.
  for (const auto& [key, value] : params) values.set(key, value);
  return values.encode();
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    // '%' is not let through, so the input must be decoded: "%2F" would come out as "%252F".
    if (isAlnum(b) || oneOf(c, "-_.~$&+,/:;=@")) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace forwarder
