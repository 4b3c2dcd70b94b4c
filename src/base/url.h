// URL escaping as our peers' URLs were built: path segments, query
// components and whole query strings, byte for byte what the other side
// expects to receive (and signs or compares).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::url {

// Escapes s for use as one path segment: '/', '?', ';' and ',' become %XX,
// while ':', '@', '&', '=', '+' and '$' stay. Space is "%20".
std::string pathEscape(std::string_view s);

// pathEscape with '@' escaped as well ("%40"): an identifier put into a path
// after a configured base never forms an '@' after the authority, which a
// reader of the URL takes for the end of user information.
std::string identifierPathEscape(std::string_view s);

// Escapes s for use as a query key or value: every reserved byte becomes %XX
// and space becomes '+'.
std::string queryEscape(std::string_view s);

// What a URL's host is, decided once for every reader: the dial, the
// certificate check, the proxy choice and every allow-list take this answer.
// The resolver reads "0177.0.0.1", "0x7f.1", "127.1" and "2130706433" as
// 127.0.0.1 while a certificate check reads decimal, so any host whose last
// label is a number is an IPv4 address that must be written as four
// decimal parts without leading zeros, or it is refused.
struct Host {
  enum class Kind { Name, IPv4, IPv6 };
  Kind kind = Kind::Name;
  // A name lower-cased; an address in its canonical form (IPv6 as
  // inet_ntop writes it), without brackets.
  std::string text;
  // An address as 16 bytes, an IPv4 one mapped (::ffff:a.b.c.d).
  std::array<unsigned char, 16> bytes{};

  bool isAddress() const { return kind != Kind::Name; }
  // Whether dialling it reaches this host: "localhost" (also with its
  // trailing dot), 127.0.0.0/8, ::1, the unspecified 0.0.0.0 and ::, and the
  // IPv4 ones in their ::ffff: form.
  bool loopback() const;
};

// Reads a host as it stands in a URL's authority, without its brackets: an
// IPv6 address when it holds a ':', else an IPv4 address or a name. Errors
// (the reason alone, callers add their own words): "empty host", "invalid
// IPv6 address", "IPv4 address not in canonical dotted-decimal form",
// "non-ASCII host name: write it in its punycode form (xn--)", "invalid
// character in host name".
Result<Host> parseHost(std::string_view host);

// Whether host is an IPv4 or IPv6 address written out (no brackets), not a
// name, as parseHost reads it.
bool isIPLiteral(std::string_view host);

// An absolute URL cut as written: "scheme://authority/path?query#fragment".
struct Parts {
  std::string scheme;  // lower-cased
  std::string_view authority;
  std::string_view path;
  std::string_view query;  // without '?'; hasQuery tells "?" from none
  bool hasQuery = false;
  std::string_view fragment;  // without '#'
  bool hasFragment = false;
};

// Cuts an absolute URL; nullopt without a valid scheme followed by "://".
std::optional<Parts> split(std::string_view url);

// An authority: "userinfo@host:port", the host in brackets when IPv6.
struct Authority {
  std::string_view userinfo;  // as written; hasUserinfo tells "@" from none
  bool hasUserinfo = false;
  Host host;
  std::string_view port;  // digits as written, may be empty; hasPort tells ":" from none
  bool hasPort = false;
};

// Reads an authority; the host through parseHost. Errors: "unclosed IPv6
// address", "empty port" (a ':' with nothing after it), "bad port" (anything
// but digits after the host, or a number outside 1 to 65535), "bad host" (an
// empty host, brackets around something else than IPv6, or what parseHost
// refuses, its reason after a colon).
Result<Authority> parseAuthority(std::string_view authority);

// Where a URL's user information lies, or all of it that may be user
// information: url.substr(begin, end - begin), its last '@' included; begin
// == end when there is none. With "scheme://" it is the authority up to its
// last '@'; when an '@' follows the authority (beyondAuthority) it is
// everything from the authority's start to the URL's last '@', whatever the
// host looks like: "http://deploy:12345/678S3cret@host/" may be a password
// holding a raw '/'. Such a URL is cut short (cutShort) when what follows
// the authority's own last '@' (or the whole authority) is no plain host and
// port (a name of letters, digits, '.', '_' and '-', or an address, and
// digits after a ':'). In any other shape ("https:/u:pw@h/", "https:\\u:pw@h/",
// "u:pw@h") it is what follows the scheme and the slashes or backslashes
// after it, up to the last '@' of url; a "name:" followed by no slash is
// part of it unless the name is http or https ("u:pw@h" hides "u:pw@").
struct Userinfo {
  size_t begin = 0;
  size_t end = 0;
  bool cutShort = false;
  bool beyondAuthority = false;
  bool empty() const { return begin == end; }
};
Userinfo findUserinfo(std::string_view url);

// Why a URL whose authority was cut short (Userinfo::cutShort) is refused,
// without a word of what was cut.
inline constexpr std::string_view kCutShortReason =
    "no host and port before a later '@': percent-encode '/', '?' and '#' in user information";
// Why a URL of a configured base is refused when an '@' follows its
// authority (Userinfo::beyondAuthority), without a word of what comes before.
inline constexpr std::string_view kBeyondAuthorityReason =
    "an '@' after the host: percent-encode '/', '?' and '#' in user information";

// The URL without what findUserinfo finds, for anything shown or sent back:
// "http://TOKEN@host/x" becomes "http://host/x", "http://u:se/cret@host/"
// becomes "http://host/", "https:/u:pw@h/" becomes "https:/h/". It may hide
// too much: "http://host/users/a@b" becomes "http://b".
std::string redact(std::string_view url);

// Query parameters: each key holds its values in the order added.
class Values {
 public:
  void add(std::string key, std::string value);
  // Replaces every value of key.
  void set(std::string key, std::string value);

  // "a=1&b=x+y": keys sorted bytewise, values in insertion order, both
  // query-escaped; "" when empty.
  std::string encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace base::url
