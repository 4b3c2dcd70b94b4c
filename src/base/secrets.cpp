#include "base/secrets.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base::secrets {
namespace {

// The values in the order last remembered, oldest first, and an index of
// them: a process that rotates tokens remembers each again and again, and
// drops the ones it no longer uses.
struct Entry {
  std::string value;
  // The value as the variant view reads it (see VariantView); empty when
  // that leaves it too short to mask safely.
  std::string folded;
};

struct Registry {
  std::shared_mutex mu;
  std::list<Entry> values;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  std::atomic<bool> any{false};
};

Registry& registry() {
  // Never destroyed: threads may log while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// Adds the byte ranges [begin, end) of text that v covers.
void findAll(std::string_view text, std::string_view v, std::vector<std::pair<size_t, size_t>>& found) {
  for (size_t pos = text.find(v); pos != std::string_view::npos; pos = text.find(v, pos + 1)) {
    found.emplace_back(pos, pos + v.size());
  }
}

// The ranges sorted, overlapping ones merged.
std::vector<std::pair<size_t, size_t>> mergedRanges(std::vector<std::pair<size_t, size_t>> found) {
  std::ranges::sort(found);
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& range : found) {
    if (!merged.empty() && range.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text as a peer may have altered a secret it echoes: ASCII lower-cased,
// %XX and JSON escapes (\/, \\, \", \uXXXX below 0x80) decoded, and line
// breaks (raw or escaped as \n, \r) dropped with the blanks that indent the
// next line. Each byte of the view remembers where its source began and how
// long that was, so a match maps back onto the original text.
struct VariantView {
  std::string bytes;
  std::vector<uint32_t> begins;
  std::vector<uint8_t> widths;

  explicit VariantView(std::string_view text, bool keepPositions = true) {
    bytes.reserve(text.size());
    if (keepPositions) {
      begins.reserve(text.size());
      widths.reserve(text.size());
    }
    bool afterBreak = false;
    for (size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '\n' || c == '\r') {
        afterBreak = true;
        ++i;
        continue;
      }
      if (afterBreak && (c == ' ' || c == '\t')) {
        ++i;
        continue;
      }
      afterBreak = false;
      char out = c;
      size_t width = 1;
      if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
        out = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        width = 3;
      } else if (c == '\\' && i + 1 < text.size()) {
        const char next = text[i + 1];
        if (next == 'n' || next == 'r') {
          afterBreak = true;
          i += 2;
          continue;
        }
        if (next == '/' || next == '\\' || next == '"') {
          out = next;
          width = 2;
        } else if (next == 'u' && i + 5 < text.size() && text[i + 2] == '0' && text[i + 3] == '0' &&
                   hexValue(text[i + 4]) >= 0 && hexValue(text[i + 4]) < 8 && hexValue(text[i + 5]) >= 0) {
          out = static_cast<char>(hexValue(text[i + 4]) * 16 + hexValue(text[i + 5]));
          width = 6;
        }
      }
      if (out >= 'A' && out <= 'Z') out = static_cast<char>(out - 'A' + 'a');
      bytes.push_back(out);
      if (keepPositions) {
        begins.push_back(static_cast<uint32_t>(i));
        widths.push_back(static_cast<uint8_t>(width));
      }
      i += width;
    }
  }
};

// Adds the ranges of text whose view holds a remembered value's view.
void findVariants(std::string_view text, const std::list<Entry>& values,
                  std::vector<std::pair<size_t, size_t>>& found) {
  // Positions are kept as 32 bits: a larger text is searched as it is.
  if (text.size() > UINT32_MAX) return;
  const VariantView view(text);
  const std::string_view viewed(view.bytes);
  for (const Entry& e : values) {
    if (e.folded.empty()) continue;
    for (size_t pos = viewed.find(e.folded); pos != std::string_view::npos; pos = viewed.find(e.folded, pos + 1)) {
      const size_t last = pos + e.folded.size() - 1;
      found.emplace_back(view.begins[pos], view.begins[last] + view.widths[last]);
    }
  }
}

}  // namespace

void remember(std::string_view value) {
  if (value.size() < kMinBytes) return;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (auto it = r.index.find(value); it != r.index.end()) {
    r.values.splice(r.values.end(), r.values, it->second);
    return;
  }
  std::string folded = VariantView(value, false).bytes;
  if (folded.size() < kMinBytes) wipe(folded);
  r.values.push_back(Entry{std::string(value), std::move(folded)});
  r.index.emplace(r.values.back().value, std::prev(r.values.end()));
  if (r.values.size() > kMaxRemembered) {
    r.index.erase(r.values.front().value);
    wipe(r.values.front().value);
    wipe(r.values.front().folded);
    r.values.pop_front();
  }
  r.any.store(true, std::memory_order_release);
}

std::string mask(std::string_view text) { return mask(text, {}); }

std::string mask(std::string_view text, const std::vector<std::string>& values) {
  Registry& r = registry();
  std::vector<std::pair<size_t, size_t>> found;
  for (const std::string& v : values) {
    if (v.size() >= kMinValueBytes) findAll(text, v, found);
  }
  if (r.any.load(std::memory_order_acquire)) {
    std::shared_lock lock(r.mu);
    for (const Entry& e : r.values) findAll(text, e.value, found);
    findVariants(text, r.values, found);
  }
  if (found.empty()) return std::string(text);
  const auto ranges = mergedRanges(std::move(found));
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text.substr(at, begin - at));
    out.append(kMarker);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace base::secrets
