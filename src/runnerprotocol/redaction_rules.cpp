#include "runnerprotocol/redaction_rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "runnerprotocol/redaction.h"

namespace runnerprotocol {
namespace {

constexpr std::string_view kMarker = "[redacted]";

// One match and its named groups (empty views for groups that took no part).
class Match {
 public:
  Match(const RE2& re, std::vector<std::string_view> groups) : re_(re), groups_(std::move(groups)) {}
  std::string_view whole() const { return groups_[0]; }
  std::string_view group(const std::string& name) const {
    const auto& names = re_.NamedCapturingGroups();
    const auto it = names.find(name);
    return it == names.end() ? std::string_view() : groups_[static_cast<size_t>(it->second)];
  }
  // The first kept stretch that took part, if any.
  std::optional<std::string_view> kept() const {
    for (const auto& [name, index] : re_.NamedCapturingGroups()) {
      const std::string_view g = groups_[static_cast<size_t>(index)];
      if (name.starts_with("keep") && g.data() != nullptr) return g;
    }
    return std::nullopt;
  }

 private:
  const RE2& re_;
  std::vector<std::string_view> groups_;
};

// What a match becomes: text[begin, end) replaced by with.
struct Replacement {
  size_t begin;
  size_t end;
  std::string with;
};

using Decide = std::optional<Replacement> (*)(std::string_view text, const Match& m);

bool isBlankAt(std::string_view s, size_t at) {
  const auto d = base::utf8::decode(s, at);
  return d.valid && base::isUnicodeSpace(d.rune);
}

// A value RE2 stopped at a byte that is not UTF-8 goes on to the next
// blank: the rest of it is the secret's too.
size_t overInvalidBytes(std::string_view text, size_t end) {
  if (end >= text.size() || base::utf8::decode(text, end).valid) return end;
  while (end < text.size() && !isBlankAt(text, end)) end += base::utf8::decode(text, end).width;
  return end;
}

// Every match of re in text, left to right without overlap, replaced as
// decide says; a match it declines stays as it is.
void replaceEach(std::string& text, const RE2& re, Decide decide) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(n));
  std::vector<std::string_view> groups(static_cast<size_t>(n));
  std::string out;
  size_t at = 0;
  bool changed = false;
  const std::string_view all(text);
  while (at <= all.size() &&
         re.Match(re2::StringPiece(all.data(), all.size()), at, all.size(), RE2::UNANCHORED, pieces.data(), n)) {
    for (size_t i = 0; i < pieces.size(); ++i) groups[i] = std::string_view(pieces[i].data(), pieces[i].size());
    const size_t begin = static_cast<size_t>(groups[0].data() - all.data());
    const size_t end = begin + groups[0].size();
    const auto r = decide(all, Match(re, groups));
    if (!r) {
      out.append(all.substr(at, std::max(end, begin + 1) - at));
      at = std::max(end, begin + 1);
      continue;
    }
    const size_t until = overInvalidBytes(all, r->end);
    out.append(all.substr(at, r->begin - at));
    out.append(r->with);
    changed = true;
    at = std::max(until, begin + 1);
  }
  if (!changed) return;
  if (at < all.size()) out.append(all.substr(at));
  text = std::move(out);
}

size_t offsetOf(std::string_view text, std::string_view part) { return static_cast<size_t>(part.data() - text.data()); }

// Words an error puts after "token: " or "password: " (or a system error
// after a path, "/etc/passwd: No such file") that are no secret.
bool isProse(std::string_view word) {
  static constexpr std::array<std::string_view, 55> kWords{
      "signature",    "expired",   "invalid",   "missing",  "required", "revoked",     "malformed",  "mismatch",
      "unknown",      "denied",    "refused",   "rejected", "empty",    "none",        "null",       "not",
      "no",           "is",        "was",       "has",      "must",     "cannot",      "could",      "failed",
      "unauthorized", "forbidden", "incorrect", "wrong",    "too",      "the",         "a",          "an",
      "for",          "of",        "in",        "on",       "and",      "or",          "permission", "unset",
      "operation",    "interrupted", "argument", "exec",    "bad",      "resource",    "block",      "device",
      "file",         "illegal",   "broken",    "directory", "stale",   "connection",  "text"};
  return std::ranges::any_of(kWords, [&](std::string_view w) { return base::equalFoldASCII(w, word); });
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// "token: signature expired" and "open /etc/passwd: no such file" are an
// error's words and a path, not a credential.
bool isProseOrPath(const Match& m) {
  if (m.group("separator") != ":" || m.group("blanks").empty()) return false;
  const std::string_view value = m.group("value");
  // A path's error goes on in an error's words ("/etc/passwd: No such
  // file"), as a name's does ("token: expired"); any other value is a
  // secret's, letters alone included.
  const bool word = std::ranges::all_of(value, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  return word && isProse(value);
}

// "NAME=value" alone at the start of a line, as an environment is listed.
bool isEnvironmentLine(std::string_view text, const Match& m) {
  const std::string_view name = m.group("name");
  if (m.group("separator") != "=" || !m.group("blanks").empty() ||
      offsetOf(text, m.group("separator")) != offsetOf(text, name) + name.size()) {
    return false;
  }
  const std::string_view value = m.group("value");
  if (value.starts_with('"') || value.starts_with('\'') || value.starts_with('\\')) return false;
  // An environment's names are upper case: "mytoken=x next" is a line of
  // prose whose next word stays.
  const auto isUpperName = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  if (!std::ranges::all_of(name, isUpperName)) return false;
  size_t start = offsetOf(text, name);
  while (start > 0 && isUpperName(text[start - 1])) --start;
  if (start >= 7 && text.substr(start - 7, 7) == "export ") start -= 7;
  return start == 0 || text[start - 1] == '\n' || text[start - 1] == '\r';
}

size_t lineEnd(std::string_view text, size_t from) {
  const size_t end = text.find_first_of("\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

// A Basic credential is base64 of "user:password"; "basic auth" is prose.
bool holdsBasicCredential(std::string_view encoded) {
  const auto decoded = base::decodeBase64(encoded, base::Base64Alphabet::Standard, base::Base64Padding::Required,
                                          base::Base64UnusedBits::Ignored);
  return decoded && decoded->find(':') != std::string::npos;
}

std::optional<Replacement> decideCredential(std::string_view text, const Match& m) {
  const size_t begin = offsetOf(text, m.whole());
  const size_t end = begin + m.whole().size();
  if (const auto kept = m.kept()) return Replacement{begin, end, std::string(*kept) + std::string(kMarker)};
  if (m.group("basic").data() != nullptr && !holdsBasicCredential(m.group("basic"))) return std::nullopt;
  if (m.group("name").data() != nullptr) {
    if (isProseOrPath(m)) return std::nullopt;
    if (isEnvironmentLine(text, m)) return Replacement{begin, lineEnd(text, end), " " + std::string(kMarker)};
  }
  return Replacement{begin, end, " " + std::string(kMarker)};
}

std::optional<Replacement> decideDiagnostic(std::string_view text, const Match& m) {
  if (m.group("name").data() != nullptr && isProseOrPath(m)) return std::nullopt;
  const size_t begin = offsetOf(text, m.whole());
  const size_t end = begin + m.whole().size();
  if (const auto kept = m.kept()) return Replacement{begin, end, std::string(*kept) + std::string(kMarker)};
  return Replacement{begin, end, " " + std::string(kMarker)};
}

// Host names, "h:8080", "[::1]:8080", or the port alone when the host was
// taken for the scheme ("registry.example:5000/x@sha256:...").
bool isHostLike(std::string_view s) {
  if (s.empty()) return false;
  if (std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (s.front() == '[') return s.find(']') != std::string_view::npos;
  std::string_view host = s;
  bool port = false;
  if (const size_t colon = s.find(':'); colon != std::string_view::npos) {
    const std::string_view digits = s.substr(colon + 1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    host = s.substr(0, colon);
    port = true;
  }
  if (host.empty() || !std::ranges::all_of(host, [](char c) { return isWordByte(c) && c != '_'; })) return false;
  return port || host.find('.') != std::string_view::npos || base::equalFoldASCII(host, "localhost");
}

// Where the user information of run (what follows a scheme, up to a blank)
// ends: the offset of its '@', or npos when it has none.
size_t userinfoEnd(std::string_view run) {
  const size_t firstAt = run.find('@');
  if (firstAt == std::string_view::npos) return std::string_view::npos;
  const size_t lead = run.find_first_of("/?#\\@");
  if (lead < firstAt && isHostLike(run.substr(0, lead))) {
    // A path or a query holds the '@', unless the run is "a.b/c@d.e/":
    // a user name with a dot and a password with a slash.
    const std::string_view between = run.substr(lead + 1, firstAt - lead - 1);
    const std::string_view after = run.substr(firstAt + 1, run.find_first_of("/?#", firstAt) - firstAt - 1);
    const bool ambiguous = run[lead] == '/' && between.find_first_of("/?#") == std::string_view::npos &&
                           !between.empty() && isHostLike(after);
    if (!ambiguous) return std::string_view::npos;
  }
  const size_t delimiter = run.find_first_of("/?#", firstAt);
  return run.substr(0, delimiter).rfind('@');
}

}  // namespace

void hideURLUserinfo(std::string& text) {
  const RE2& scheme = kURLUserinfoPattern.regex();
  std::string out;
  size_t at = 0;      // copied up to here
  size_t search = 0;  // looked for a scheme from here
  re2::StringPiece piece;
  const std::string_view all(text);
  bool changed = false;
  // Each scheme costs the rest of its run: past a few in one run ("a:a:a:
  // ...@"), the run is hidden through its last '@' at once, so a text costs
  // its length, not its square.
  constexpr int kSchemesInARun = 16;
  size_t lastRunEnd = std::string_view::npos;
  int schemesInRun = 0;
  while (search < all.size() &&
         scheme.Match(re2::StringPiece(all.data(), all.size()), search, all.size(), RE2::UNANCHORED, &piece, 1)) {
    const std::string_view found(piece.data(), piece.size());
    const size_t runBegin = offsetOf(all, found) + found.size();
    size_t runEnd = runBegin;
    if (lastRunEnd != std::string_view::npos && runBegin <= lastRunEnd) {
      runEnd = lastRunEnd;  // the same run as the scheme before
    } else {
      while (runEnd < all.size() && !isBlankAt(all, runEnd)) ++runEnd;
    }
    schemesInRun = runEnd == lastRunEnd ? schemesInRun + 1 : 1;
    lastRunEnd = runEnd;
    if (schemesInRun > kSchemesInARun) {
      const size_t lastAt = all.substr(runBegin, runEnd - runBegin).rfind('@');
      if (lastAt == std::string_view::npos) {
        search = runEnd;
        continue;
      }
      out.append(all.substr(at, runBegin - at));
      out.append(kMarker);
      at = search = runBegin + lastAt;  // the '@' stays
      changed = true;
      continue;
    }
    const size_t end = userinfoEnd(all.substr(runBegin, runEnd - runBegin));
    if (end == std::string_view::npos) {
      // Another scheme in the same run has the same run and no '@' either.
      // A scheme that starts inside this one ("egistry.example:") sees the
      // same run: the search goes on after it.
      search = all.substr(runBegin, runEnd - runBegin).find('@') == std::string_view::npos ? runEnd : runBegin;
      continue;
    }
    out.append(all.substr(at, runBegin - at));
    out.append(kMarker);
    at = search = runBegin + end;  // the '@' stays
    changed = true;
  }
  if (!changed) return;
  out.append(all.substr(at));
  text = std::move(out);
}

void hideCredentials(std::string& text) {
  replaceEach(text, kCredentialAssignmentPattern.regex(), decideCredential);
  replaceEach(text, kCommandLineSecretPattern.regex(), decideCredential);
  // A signed URL's signature, also where a cut took the URL around it.
  RE2::GlobalReplace(&text, kSignatureParameterPattern.regex(), " [redacted]");
}

void hideDiagnosticParts(std::string& text) {
  replaceEach(text, kDiagnosticRedactionPattern.regex(), decideDiagnostic);
}

}  // namespace runnerprotocol
