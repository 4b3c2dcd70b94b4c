// What a failed remote Git command said, reduced to the lines that explain
// the failure, with secrets, addresses and paths hidden: the excerpt every
// remote Git failure carries, which logs and classification may show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/pattern.h"

namespace runner::repositories {

// The excerpt of a failed command's output: secrets replaced by
// "[redacted]", only explaining lines kept (rejected refs first), URLs,
// remote addresses, credential-like values and paths redacted, joined with
// " | " and cut to at most 1000 bytes at a character boundary.
std::string redactGitDeliveryOutput(std::string_view text, const std::vector<std::string>& secrets);

// Whether a trimmed output line explains a failure: a porcelain "!" line, a
// "remote:" line, "error:", "fatal:", or one that mentions "rejected",
// "refusing" or "declined".
bool gitOutputLineExplains(std::string_view line);

// What an excerpt must not show, in the order they are applied: URLs,
// user@host remotes, domain paths and credential-like values...
inline constinit const base::Pattern kGitOutputURLPattern{R"((?i)\b(?:https?|ssh|git|file)://\S+)"};
inline constinit const base::Pattern kGitOutputRemoteAddressPattern{R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+:\S+)"};
inline constinit const base::Pattern kGitOutputDomainPathPattern{R"(\b(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}/\S+)"};
inline constinit const base::Pattern kGitOutputCredentialPattern{
    R"((?i)\b(?:authorization|credential|password|secret|token)\s*[:=]\s*\S+)"};
// ...then local paths, keeping the character before them (group 1).
inline constinit const base::Pattern kGitOutputAbsolutePathPattern{R"((^|[^A-Za-z0-9._-])(?:~/|/)\S+)"};
inline constinit const base::Pattern kGitOutputDrivePathPattern{R"((^|[^A-Za-z0-9._-])[A-Za-z]:[\\/]\S+)"};

}  // namespace runner::repositories
