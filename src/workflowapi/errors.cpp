#include "workflowapi/errors.h"

#include "base/format.h"

namespace workflowapi {

base::Error makeAPIError(APIError e) {
  std::string text = base::sprintf("workflow api %s %s: status %d: %s", e.Method, e.Path, e.StatusCode, e.Body);
  return base::Error::withPayload(std::move(text), {}, std::move(e));
}

base::Error makePayloadTooLargeError(PayloadTooLargeError e) {
  std::string text = base::sprintf("workflow api payload too large: %s body is %d bytes, limit is %d bytes", e.Endpoint,
                                   e.BodySize, e.Limit);
  if (e.StatusCode != 0) text += base::sprintf(" (status %d)", e.StatusCode);
  return base::Error::withPayload(std::move(text), {}, std::move(e));
}

base::Error makeStartRetryError(StartRetryError e, const base::Error& last) {
  std::string text =
      base::sprintf("workflow api %s failed after %d attempts: status %d: %s", e.Endpoint, e.Attempts, e.StatusCode, e.Body);
  return base::Error::withPayload(std::move(text), {last}, std::move(e));
}

}  // namespace workflowapi
