// The workflow API's error payloads; find them in any chain with
// base::find<T>.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace workflowapi {

// An answer status of 400 or more (other than 413).
struct APIError {
  int StatusCode = 0;
  std::string Method;
  std::string Path;
  std::string Body;  // trimmed
};

// A request body over the limit: refused before sending (StatusCode 0) or
// by the server (413).
struct PayloadTooLargeError {
  std::string Endpoint;
  int64_t BodySize = 0;
  int64_t Limit = 0;
  int StatusCode = 0;
};

// Three retryable refusals of a start; the cause is the last APIError.
struct StartRetryError {
  std::string Endpoint;
  int Attempts = 0;
  int StatusCode = 0;
  std::string Body;
};

base::Error makeAPIError(APIError e);
base::Error makePayloadTooLargeError(PayloadTooLargeError e);
base::Error makeStartRetryError(StartRetryError e, const base::Error& last);

}  // namespace workflowapi
