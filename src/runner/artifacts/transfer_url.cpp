/*
 * Checks the URLs and upload headers of storage transfers and answers each kind of violation with
 * one fixed error. The URL check takes the text apart by hand and changes nothing; the header
 * check walks the map and builds the list to send, stopping at the first entry that breaks a rule.
 * The functions keep no state, so they can be called in any order.
 */
#include "runner/artifacts/transfer_url.h"

#include <array>
#include <cctype>

#include "base/strings.h"

namespace runner::artifacts {

namespace {

constexpr std::array<std::string_view, 3> kUploadHeaderPrefixes = {"x-ms-", "x-goog-", "x-amz-"};
constexpr size_t kMaxUploadHeaders = 8;

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isSafeHeaderValue(std::string_view s) {
  // The length 3 is given because the literal holds a NUL, at which a plain string_view would end,
  // leaving NUL out of the search.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

base::Result<> validateTransferURL(std::string_view url) {
  auto invalid = [] { return base::fail("coding artifact transfer URL is invalid"); };
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return invalid();
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || base::toLowerUnicode(url.substr(0, colon)) != "https") return invalid();
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//") || rest.find('#') != std::string_view::npos) return invalid();
  rest.remove_prefix(2);
  // The authority ends at the first slash or question mark, so an '@' in the path or query is
  // allowed.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return invalid();
  std::string_view host = authority;
  // A bracketed host needs something between its brackets; otherwise the text before the last
  // colon must not be empty, so ":443" fails and "host:443" passes.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return invalid();
  } else if (host.substr(0, host.rfind(':')).empty()) {
    return invalid();
  }
  return {};
}

bool hasArtifactUploadHeaderPrefix(std::string_view name) {
  const std::string lowered = base::toLowerUnicode(name);
  for (std::string_view prefix : kUploadHeaderPrefixes) {
    if (lowered.starts_with(prefix)) return true;
  }
  return false;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

base::Result<base::http::Headers> validateArtifactUploadHeaders(const std::map<std::string, std::string>& required,
                                                                std::string_view contentType) {
  auto invalid = [] { return base::fail("coding artifact upload headers are invalid"); };
  if (required.empty() || required.size() > kMaxUploadHeaders) return invalid();
  base::http::Headers out;
  bool sawContentType = false;
  for (const auto& [name, value] : required) {
    if (!isToken(name) || !isSafeHeaderValue(value)) return invalid();
    if (base::toLowerUnicode(name) == "content-type") {
      // The map tells names apart by case, so "Content-Type" and "content-type" can both be
      // present; the second one met is refused.
      if (sawContentType || value != contentType) return invalid();
      sawContentType = true;
      out.add("Content-Type", value);
      continue;
    }
    if (value.empty() || !hasArtifactUploadHeaderPrefix(name)) return invalid();
    out.add(canonicalHeaderName(name), value);
  }
  if (!sawContentType) return invalid();
  return out;
}

}  // namespace runner::artifacts
