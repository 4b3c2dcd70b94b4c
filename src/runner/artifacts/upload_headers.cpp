/*
 * Turns a presigned upload's required headers into the list to send, all or nothing: the first bad
 * entry discards those already gathered. Both character checks run before the name decides which
 * rule applies.
 */
#include "runner/artifacts/upload_headers.h"

#include <cctype>

#include "base/strings.h"
#include "runner/transfer_url.h"

namespace runner::artifacts {

namespace {

constexpr size_t kMaxUploadHeaders = 8;

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  // Unsigned, because std::isalnum is undefined for negative char values.
  for (unsigned char c : s) {
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isSafeHeaderValue(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // that byte.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

base::Result<base::http::Headers> validateArtifactUploadHeaders(const std::map<std::string, std::string>& required,
                                                                std::string_view contentType) {
  auto invalid = [] { return base::fail("coding artifact upload headers are invalid"); };
  if (required.empty() || required.size() > kMaxUploadHeaders) return invalid();
  base::http::Headers out;
  bool sawContentType = false;
  for (const auto& [name, value] : required) {
    if (!isToken(name) || !isSafeHeaderValue(value)) return invalid();
    if (base::toLowerUnicode(name) == "content-type") {
      // Map keys differ by case, so "Content-Type" and "content-type" can both arrive; the second
      // is refused even when its value matches.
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
