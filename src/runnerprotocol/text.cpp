/*
 * Joins a list into one text with separators only between entries; an empty list gives an empty
 * string.
 */
#include "runnerprotocol/text.h"

namespace runnerprotocol {

std::string joinComma(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace runnerprotocol
