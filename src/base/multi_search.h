// Finds every occurrence of any of a fixed set of byte strings in one pass
// over a text (Aho-Corasick): the cost grows with the text, not with the
// number of strings. Built once for a set, then read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class MultiSearch {
 public:
  // Empty strings in patterns are passed over.
  explicit MultiSearch(const std::vector<std::string_view>& patterns);
  // The pattern bytes it holds are overwritten: they may be secrets.
  ~MultiSearch();
  MultiSearch(const MultiSearch&) = delete;
  MultiSearch& operator=(const MultiSearch&) = delete;

  // Adds, for each end position in text where a pattern occurs, the byte
  // range [begin, end) of the longest pattern ending there. Every occurrence
  // lies inside one of the ranges added, so their union is the union of all
  // occurrences. Safe from any thread.
  void findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& found) const;

  bool empty() const { return longest_.size() <= 1; }

 private:
  uint32_t next(uint32_t state, unsigned char byte) const;

  // Node n's edges are labels_/targets_[edgeBegin_[n], edgeBegin_[n + 1]),
  // sorted by label. Node 0 is the root, whose edges are also spread over
  // rootNext_ so that most bytes of a text take one load.
  std::vector<uint32_t> edgeBegin_;
  std::vector<unsigned char> labels_;
  std::vector<uint32_t> targets_;
  std::vector<uint32_t> fail_;
  // The length of the longest pattern that is a suffix of the node's
  // string; 0 when none is.
  std::vector<uint32_t> longest_;
  uint32_t rootNext_[256] = {};
};

}  // namespace base
