// The publisher's reported outcomes, shared by its source files.
#pragma once

#include <string>

#include "runner/delivery/publisher.h"

namespace runner::delivery {

// One row of the reported outcomes: who must act, and whether a retry can
// help.
struct GitPublisher::Outcome {
  std::string code;
  std::string failureClass;
  bool retryable = false;
  std::string owner;
  std::string description;
  std::string reason;
};

}  // namespace runner::delivery
