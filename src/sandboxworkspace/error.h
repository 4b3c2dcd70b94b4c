// The coded refusal of the sandbox workspace: a stable snake_case code and a
// message. The error's text is the message alone; callers read the code
// through findError and build their own diagnostics from the message.
#pragma once

#include <string>

#include "base/error.h"

namespace sandboxworkspace {

// The payload that marks a sandbox workspace refusal in an error chain.
struct Error {
  std::string Code;
  std::string Message;
};

// An error whose text is message and whose payload is {code, message}.
base::Error workspaceError(std::string code, std::string message);

// "archive_path_invalid": "archive contains an unsafe path".
base::Error unsafePathError();

// The first sandbox workspace refusal in err's chain, or nullptr.
const Error* findError(const base::Error& err);

}  // namespace sandboxworkspace
