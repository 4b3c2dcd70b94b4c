#include "runnerprotocol/patterns.h"

#include <algorithm>

namespace runnerprotocol {

bool contains(std::span<const std::string_view> set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace runnerprotocol
