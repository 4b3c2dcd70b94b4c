/*
 * Builds a trie of the patterns, flattens it into contiguous arrays and links each node to its
 * longest proper suffix in the trie. The constructor already uses next to compute those links, so
 * the edge arrays and rootNext_ must be complete before the breadth-first pass. findAll then takes
 * one step of next per text byte.
 */
#include "base/multi_search.h"

#include <string.h>

#include <algorithm>
#include <map>

namespace base {
namespace {

// The trie while it is built: a node per distinct prefix.
struct BuildNode {
  std::map<unsigned char, uint32_t> children;
  uint32_t length = 0;   // of the pattern ending here, 0 when none does
};

std::vector<BuildNode> buildTrie(const std::vector<std::string_view>& patterns) {
  std::vector<BuildNode> nodes(1);
  for (std::string_view p : patterns) {
    if (p.empty()) continue;
    uint32_t at = 0;
    for (const char c : p) {
      const auto byte = static_cast<unsigned char>(c);
      auto it = nodes[at].children.find(byte);
      if (it == nodes[at].children.end()) {
        // This may reallocate nodes, so the code holds the index at and looks nodes[at] up again
        // on the next line.
        nodes.emplace_back();
        it = nodes[at].children.emplace(byte, static_cast<uint32_t>(nodes.size() - 1)).first;
      }
      at = it->second;
    }
    nodes[at].length = static_cast<uint32_t>(p.size());
  }
  return nodes;
}

}  // namespace

MultiSearch::MultiSearch(const std::vector<std::string_view>& patterns) {
  std::vector<BuildNode> nodes = buildTrie(patterns);
  const size_t n = nodes.size();
  edgeBegin_.reserve(n + 1);
  fail_.assign(n, 0);
  longest_.assign(n, 0);
  for (const BuildNode& node : nodes) {
    edgeBegin_.push_back(static_cast<uint32_t>(labels_.size()));
    for (const auto& [label, target] : node.children) {
      labels_.push_back(label);
      targets_.push_back(target);
    }
  }
  // The closing entry gives the last node an end, since next reads edgeBegin_[state + 1].
  edgeBegin_.push_back(static_cast<uint32_t>(labels_.size()));
  for (const auto& [label, target] : nodes[0].children) rootNext_[label] = target;

  // Breadth first, so that a node's failure link is final before its
  // children's are taken from it.
  std::vector<uint32_t> queue;
  queue.reserve(n);
  // Depth-one nodes are seeded by hand with failure link 0. Through next(0, label) each would get
  // itself as its link, and next would loop forever.
  for (const auto& [label, target] : nodes[0].children) {
    queue.push_back(target);
    longest_[target] = nodes[target].length;
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const uint32_t parent = queue[head];
    for (const auto& [label, child] : nodes[parent].children) {
      const uint32_t f = next(fail_[parent], label);
      fail_[child] = f;
      // With patterns "abcd" and "bc", node "abc" ends no pattern, but its link "bc" gives it 2.
      longest_[child] = std::max(nodes[child].length, longest_[f]);
      queue.push_back(child);
    }
  }
}

// explicit_bzero is not optimised away, as a memset just before the memory is freed could be.
MultiSearch::~MultiSearch() { ::explicit_bzero(labels_.data(), labels_.size()); }

uint32_t MultiSearch::next(uint32_t state, unsigned char byte) const {
  // Each failure link leads to a shorter string, so the loop ends at the root.
  while (state != 0) {
    const auto first = labels_.begin() + edgeBegin_[state];
    const auto last = labels_.begin() + edgeBegin_[state + 1];
    const auto it = std::lower_bound(first, last, byte);
    if (it != last && *it == byte) return targets_[static_cast<size_t>(it - labels_.begin())];
    state = fail_[state];
  }
  return rootNext_[byte];
}

void MultiSearch::findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& found) const {
  if (empty()) return;
  uint32_t state = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    state = next(state, static_cast<unsigned char>(text[i]));
    // A pattern of length 3 ending at i = 4 gives [2, 5).
    if (const uint32_t len = longest_[state]; len != 0) found.emplace_back(i + 1 - len, i + 1);
  }
}

}  // namespace base
