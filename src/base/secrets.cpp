#include "base/secrets.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/multi_search.h"
#include "base/secret_forms.h"

namespace base::secrets {
namespace {

// The values in the order last remembered, oldest first, and an index of
// them: a process that rotates tokens remembers each again and again, and
// drops the ones it no longer uses.
struct Entry {
  std::string value;
  // The value as fold() reads it; empty when that leaves it too short to
  // mask safely.
  std::string folded;
};

// One search over the values as written, one over their folded forms.
// Built for one set of values and shared, read-only, by every mask() that
// started while the set was that one.
struct Searchers {
  MultiSearch written;
  MultiSearch folded;
};

struct Registry {
  std::shared_mutex mu;
  std::list<Entry> values;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  // Null when the set changed since it was built.
  std::shared_ptr<const Searchers> searchers;
  std::atomic<bool> any{false};
};

Registry& registry() {
  // Never destroyed: threads may log while the process exits.
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<const Searchers> buildSearchers(const std::list<Entry>& values) {
  std::vector<std::string_view> written;
  std::vector<std::string_view> folded;
  written.reserve(values.size());
  folded.reserve(values.size());
  for (const Entry& e : values) {
    written.push_back(e.value);
    if (!e.folded.empty()) folded.push_back(e.folded);
  }
  return std::shared_ptr<const Searchers>(new Searchers{MultiSearch(written), MultiSearch(folded)});
}

// The searchers for the current set, built on the first mask() after a
// change: a serve that remembers many tokens in a row builds once.
std::shared_ptr<const Searchers> currentSearchers(Registry& r) {
  {
    std::shared_lock lock(r.mu);
    if (r.searchers) return r.searchers;
  }
  std::unique_lock lock(r.mu);
  if (!r.searchers) r.searchers = buildSearchers(r.values);
  return r.searchers;
}

void erase(Registry& r, std::list<Entry>::iterator it) {
  r.index.erase(it->value);
  wipe(it->value);
  wipe(it->folded);
  r.values.erase(it);
  r.searchers.reset();
}

// Adds the byte ranges [begin, end) of text that v covers.
void findAll(std::string_view text, std::string_view v, std::vector<std::pair<size_t, size_t>>& found) {
  for (size_t pos = text.find(v); pos != std::string_view::npos; pos = text.find(v, pos + 1)) {
    found.emplace_back(pos, pos + v.size());
  }
}

// Adds the ranges of text whose folded form holds a remembered value's.
void findFolded(std::string_view text, const MultiSearch& search, std::vector<std::pair<size_t, size_t>>& found) {
  // Positions are kept as 32 bits: a larger text is searched as it is.
  if (search.empty() || text.size() > UINT32_MAX) return;
  const Folded view = fold(text, Positions::Keep);
  std::vector<std::pair<size_t, size_t>> inView;
  search.findAll(view.bytes, inView);
  for (const auto& [begin, end] : inView) {
    found.emplace_back(view.begins[begin], view.begins[end - 1] + view.widths[end - 1]);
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
  std::string folded = fold(value, Positions::Drop).bytes;
  if (folded.size() < kMinBytes) wipe(folded);
  r.values.push_back(Entry{std::string(value), std::move(folded)});
  r.index.emplace(r.values.back().value, std::prev(r.values.end()));
  if (r.values.size() > kMaxRemembered) erase(r, r.values.begin());
  r.searchers.reset();
  r.any.store(true, std::memory_order_release);
}

void forget(std::string_view value) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  const auto it = r.index.find(value);
  if (it == r.index.end()) return;
  erase(r, it->second);
  if (r.values.empty()) r.any.store(false, std::memory_order_release);
}

std::string mask(std::string_view text) { return mask(text, {}); }

std::string mask(std::string_view text, const std::vector<std::string>& values) {
  Registry& r = registry();
  std::vector<std::pair<size_t, size_t>> found;
  for (const std::string& v : values) {
    if (v.size() >= kMinValueBytes) findAll(text, v, found);
  }
  if (r.any.load(std::memory_order_acquire)) {
    const std::shared_ptr<const Searchers> searchers = currentSearchers(r);
    searchers->written.findAll(text, found);
    findFolded(text, searchers->folded, found);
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
