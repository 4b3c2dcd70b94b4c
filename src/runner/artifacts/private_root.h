// The private directories that coding artifact work keeps beside the state
// database.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace runner::artifacts {

// The bundle's file name inside a capture or download workspace.
inline constexpr std::string_view kBundleFileName = "artifact.bundle";

// What preparePrivateRoot does with a directory of ours already at root.
enum class ExistingRoot {
  Keep,     // a long-lived root: used as it is
  Replace,  // a per-task workspace: a leftover is removed and made afresh
};

// Makes root absolute, creates its missing parents at mode 0700, creates root
// itself at 0700 without following a link at its name, sets it to 0700 and
// returns its resolved path. A link at root, or a directory there that the
// runner's user does not own, is refused and left untouched. Errors: "coding
// artifact private root is required" (empty or blank), "... is invalid",
// "... could not be created", "... is not a directory of this runner",
// "... permissions could not be set", "... could not be resolved".
[[nodiscard]] base::Result<std::string> preparePrivateRoot(const std::string& root,
                                                           ExistingRoot existing = ExistingRoot::Keep);

// Removes path and everything below it; false when something stayed.
bool removePrivateTree(const std::string& path);

}  // namespace runner::artifacts
