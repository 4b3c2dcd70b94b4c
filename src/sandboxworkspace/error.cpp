/*
 * Builds errors that carry a code and message as a typed payload, and finds that payload again in
 * an error chain.
 */
#include "sandboxworkspace/error.h"

#include <utility>

namespace sandboxworkspace {

base::Error workspaceError(std::string code, std::string message) {
  // The message is needed twice, as the error's text and in the payload, so it is copied before
  // being moved.
  std::string text = message;
  return base::Error::withPayload(std::move(text), {}, Error{std::move(code), std::move(message)});
}

const Error* findError(const base::Error& err) { return base::find<Error>(err); }

base::Error unsafePathError() { return workspaceError("archive_path_invalid", "archive contains an unsafe path"); }

}  // namespace sandboxworkspace
