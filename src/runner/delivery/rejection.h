// What a failed delivery Git command said, reduced to the lines that explain
// the failure with secrets, addresses and paths hidden, and the mapping of a
// refused push to a stable failure class with the owner who must act.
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

// The excerpt of a failed command's output: secrets replaced by
// "[redacted]", only explaining lines kept (rejected refs first), URLs,
// remote addresses, credential-like values and paths redacted, joined with
// " | " and cut to at most 1000 bytes at a character boundary.
std::string redactGitDeliveryOutput(std::string_view text, const std::vector<std::string>& secrets);

// Whether a trimmed output line explains a failure: a porcelain "!" line, a
// "remote:" line, "error:", "fatal:", or one that mentions "rejected",
// "refusing" or "declined".
bool gitOutputLineExplains(std::string_view line);

// The class of a refused push, from the excerpt of the first
// GitDeliveryCommandError in err's chain; nullopt when there is none, its
// excerpt is empty or no rule holds.
std::optional<PushFailureClassification> classifyPushFailure(const base::Error& err);

}  // namespace runner::delivery
