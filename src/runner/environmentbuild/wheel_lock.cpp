/*
 * Scans a uv lock line by line and collects the wheels of packages whose source is the local
 * registry. The scanner remembers the current package's name, its source and whether it is inside
 * a wheel list, so the name and source lines have to come before the list they govern. Entries
 * read from the list go to a collector that checks filename and hash, settles the distribution
 * name and merges repeats. The first error ends the scan, and no partial list is returned.
 */
#include "runner/environmentbuild/wheel_lock.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/format.h"
#include "base/pattern.h"
#include "base/strings.h"
#include "runnerprotocol/outside_text.h"

namespace runner::environmentbuild {
namespace {

// One leading letter or digit, up to 199 more characters and the suffix make at most 204; a slash
// or a leading dot cannot match.
inline constinit const base::Pattern kWheelFilePattern{R"(^[A-Za-z0-9][A-Za-z0-9._+-]{0,199}\.whl$)"};
inline constinit const base::Pattern kDistributionPattern{"^[a-z0-9][a-z0-9-]{0,127}$"};
inline constinit const base::Pattern kSHA256Pattern{"^sha256:[0-9A-Fa-f]{64}$"};

constexpr size_t kShownEntryBytes = 80;

// The text between the double quote that ends `key` in text (from `from` on)
// and the next double quote, where the key begins and where that closing
// quote is.
struct Quoted {
  std::string_view value;
  size_t begin = 0;
  size_t end = 0;
};
// The key has to include its opening quote. In { path = "a.whl" } the key gives begin 2, end 15
// and the value a.whl. The value is a view into text, not a copy.
std::optional<Quoted> quotedAfter(std::string_view text, std::string_view key, size_t from = 0) {
  const size_t at = text.find(key, from);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t open = at + key.size();
  const size_t close = text.find('"', open);
  if (close == std::string_view::npos) return std::nullopt;
  return Quoted{text.substr(open, close - open), at, close};
}

// Redacted before it is cut: a piece of a credential that a cut leaves no
// longer looks like one.
std::string shownEntry(std::string_view entry) {
  const std::string whole =
      runnerprotocol::outsideText(entry, {.bound = entry.size() + runnerprotocol::kOutsideTextMargin});
  if (whole.size() <= kShownEntryBytes) return base::quote(whole);
  return base::quote(runnerprotocol::outsideText(entry, {.bound = kShownEntryBytes}) + "…");
}

// One wheel list entry: the first path on the line and the hash of the same
// inline table, written before or after the path.
struct LockEntry {
  std::string_view file;
  std::optional<std::string_view> hash;
};
std::optional<LockEntry> entryOf(std::string_view line) {
  auto path = quotedAfter(line, "path = \"");
  if (!path) return std::nullopt;
  LockEntry entry{.file = path->value};
  // Cuts the line down to this path's own braces, so a hash in a neighbouring table is not taken.
  // With no closing brace the length reaches past the end, and substr stops at the end of the
  // line.
  const size_t open = line.rfind('{', path->begin);
  const size_t from = open == std::string_view::npos ? 0 : open;
  const std::string_view table = line.substr(from, line.find('}', path->end) - from);
  if (auto hash = quotedAfter(table, "hash = \"")) entry.hash = hash->value;
  return entry;
}

class WheelList {
 public:
  base::Result<> add(std::string_view packageName, const LockEntry& entry) {
    if (!kWheelFilePattern.matches(entry.file)) {
      return base::fail(base::sprintf("lock entry %s is not a plain wheel filename", {shownEntry(entry.file)}));
    }
    std::string project = normalizeDistribution(packageName);
    if (project.empty()) project = projectOfFile(entry.file);
    if (project.empty()) return base::fail("lock entry has no resolvable distribution name");
    std::string digest;
    if (entry.hash) {
      if (!kSHA256Pattern.matches(*entry.hash)) {
        return base::fail(base::sprintf("lock entry %q has an unusable hash", {entry.file}));
      }
      digest = base::toLowerASCII(entry.hash->substr(7));
    }
    auto same = std::ranges::find(wheels_, entry.file, &LockedWheel::File);
    if (same != wheels_.end()) {
      // An entry stored without a hash takes the digest of a later listing, while a later listing
      // without a hash changes nothing. Given none, then aa…, then bb…, the second fills the entry
      // and the third fails.
      if (same->SHA256.empty()) same->SHA256 = digest;
      if (!digest.empty() && same->SHA256 != digest) {
        return base::fail(base::sprintf("lock entry %q is pinned to two different hashes", {entry.file}));
      }
      return {};
    }
    // Checked after the repeat lookup, so a full list still accepts files it already holds; a
    // 257th distinct file fails.
    if (wheels_.size() == kMaxLockedWheels) {
      return base::fail(base::sprintf("lock declares more than %d private wheels", {kMaxLockedWheels}));
    }
    wheels_.push_back({.Project = std::move(project), .File = std::string(entry.file), .SHA256 = std::move(digest)});
    return {};
  }

  std::vector<LockedWheel> take() { return std::move(wheels_); }

 private:
  static std::string projectOfFile(std::string_view file) {
    const size_t dash = file.find('-');
    if (dash == std::string_view::npos || dash == 0) return "";
    return normalizeDistribution(file.substr(0, dash));
  }

  std::vector<LockedWheel> wheels_;
};

}  // namespace

// My__Pkg.-X becomes my-pkg-x. A leading run leaves a leading dash, which the pattern refuses, so
// _foo gives an empty string, while foo_ gives foo-.
std::string normalizeDistribution(std::string_view name) {
  const std::string lowered = base::toLowerUnicode(base::trimSpace(name));
  std::string out;
  bool inRun = false;
  for (char c : lowered) {
    if (c == '-' || c == '_' || c == '.') {
      if (!inRun) out.push_back('-');
      inRun = true;
      continue;
    }
    inRun = false;
    out.push_back(c);
  }
  return kDistributionPattern.matches(out) ? out : "";
}

base::Result<std::vector<LockedWheel>> parseLocalRegistryWheels(std::string_view lock) {
  WheelList wheels;
  std::string name;
  bool localRegistry = false;
  bool inWheels = false;
  size_t start = 0;
  // With end set to the lock's size, start moves one past it, which ends the loop after a last
  // line without a newline.
  while (start <= lock.size()) {
    size_t end = lock.find('\n', start);
    if (end == std::string_view::npos) end = lock.size();
    const std::string_view line = lock.substr(start, end - start);
    start = end + 1;
    const std::string_view t = base::trimSpace(line);
    // Any table header ends the package for this scanner.
    if (t.starts_with("[")) {
      name.clear();
      localRegistry = inWheels = false;
      continue;
    }
    // Only a name at the first column is the package's own; indented ones
    // belong to dependency tables.
    if (auto quoted = line.starts_with("name = \"") ? quotedAfter(t, "name = \"") : std::nullopt) {
      name = quoted->value;
      continue;
    }
    if (t.starts_with("source = ")) {
      localRegistry = t.find(R"(registry = "wheels")") != std::string_view::npos;
      continue;
    }
    if (t.starts_with("wheels = [")) {
      inWheels = true;
      // A list that opens with an entry on the same line falls through to the entry reader below;
      // otherwise reading starts on the next line.
      if (t.find("path = ") == std::string_view::npos) continue;
    }
    if (!localRegistry || !inWheels) continue;
    if (t.starts_with("]")) {
      inWheels = false;
      continue;
    }
    if (auto entry = entryOf(t)) TRY(wheels.add(name, *entry));
  }
  return wheels.take();
}

}  // namespace runner::environmentbuild
