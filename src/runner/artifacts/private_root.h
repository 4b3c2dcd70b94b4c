// The private directories that coding artifact work keeps beside the state
// database.
#pragma once

#include <string>

#include "base/result.h"

namespace runner::artifacts {

// Makes root absolute, creates it and its missing parents at mode 0700, sets it to
// 0700 and resolves its links. Errors: "coding artifact private root is
// required" (empty or blank), "... is invalid", "... could not be created",
// "... permissions could not be set", "... could not be resolved".
[[nodiscard]] base::Result<std::string> preparePrivateRoot(const std::string& root);

// Removes path and everything below it; false when something stayed.
bool removePrivateTree(const std::string& path);

}  // namespace runner::artifacts
