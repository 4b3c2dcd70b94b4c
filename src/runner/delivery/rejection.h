// The mapping of a refused push (from the redacted excerpt of
// repositories/git_output) to a stable failure class with the owner who must act.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::delivery {

struct PushFailureClassification {
  std::string Code;
  std::string Class;
  std::string Reason;
  std::string ActionOwner;
  std::string ActionDescription;
  std::string GitOutput;  // the redacted excerpt
};

// The class of a refused push, from the excerpt of the first
// GitDeliveryCommandError in err's chain; nullopt when there is none, its
// excerpt is empty or no rule holds.
std::optional<PushFailureClassification> classifyPushFailure(const base::Error& err);

}  // namespace runner::delivery
