#include "base/secrets.h"

#include <string.h>

#include <algorithm>
#include <atomic>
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
struct Registry {
  std::shared_mutex mu;
  std::list<std::string> values;
  std::unordered_map<std::string_view, std::list<std::string>::iterator> index;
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

}  // namespace

void remember(std::string_view value) {
  if (value.size() < kMinBytes) return;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (auto it = r.index.find(value); it != r.index.end()) {
    r.values.splice(r.values.end(), r.values, it->second);
    return;
  }
  r.values.emplace_back(value);
  r.index.emplace(r.values.back(), std::prev(r.values.end()));
  if (r.values.size() > kMaxRemembered) {
    r.index.erase(r.values.front());
    wipe(r.values.front());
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
    for (const std::string& v : r.values) findAll(text, v, found);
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
