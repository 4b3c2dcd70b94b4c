#include "base/secrets.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace base::secrets {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<std::string> values;
  std::atomic<bool> any{false};
};

Registry& registry() {
  // Never destroyed: threads may log while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// The byte ranges [begin, end) of text that some value covers, sorted and
// with overlapping ranges merged.
std::vector<std::pair<size_t, size_t>> coveredRanges(std::string_view text, const std::vector<std::string>& values) {
  std::vector<std::pair<size_t, size_t>> found;
  for (const std::string& v : values) {
    for (size_t pos = text.find(v); pos != std::string_view::npos; pos = text.find(v, pos + 1)) {
      found.emplace_back(pos, pos + v.size());
    }
  }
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

}  // namespace

void remember(std::string_view value) {
  if (value.size() < kMinBytes) return;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (std::ranges::find(r.values, value) != r.values.end()) return;
  r.values.emplace_back(value);
  r.any.store(true, std::memory_order_release);
}

std::string mask(std::string_view text) { return mask(text, {}); }

std::string mask(std::string_view text, const std::vector<std::string>& values) {
  Registry& r = registry();
  std::vector<std::string> all;
  for (const std::string& v : values) {
    if (v.size() >= kMinValueBytes) all.push_back(v);
  }
  if (r.any.load(std::memory_order_acquire)) {
    std::shared_lock lock(r.mu);
    all.insert(all.end(), r.values.begin(), r.values.end());
  }
  if (all.empty()) return std::string(text);
  const auto ranges = coveredRanges(text, all);
  if (ranges.empty()) return std::string(text);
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
