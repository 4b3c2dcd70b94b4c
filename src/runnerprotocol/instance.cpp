/*
 * Refuses a registration that lacks an identity, names another protocol or breaks a bound, and
 * returns the first failure found.
 */
#include "runnerprotocol/instance.h"

#include "base/format.h"

namespace runnerprotocol {

base::Result<> InstanceRegisterInput::Validate() const {
  // White space counts as a value here: only the empty text is missing.
  if (runner_group_uuid.empty() || executor_key.empty()) {
    return base::fail("runner_group_uuid and executor_key are required");
  }
  // The match is exact, so "v2" passes while "V2", "v2.1" and the empty default are refused.
  if (protocol_version != kProtocolVersion) {
    return base::fail(base::errorf("unsupported protocol_version %q", protocol_version));
  }
  if (software_version.empty()) return base::fail("software_version is required");
  if (max_concurrency < 1 || max_concurrency > 64) {
    return base::fail("max_concurrency must be between 1 and 64");
  }
  if (capabilities.empty() || capabilities.size() > 64) {
    return base::fail("capabilities must contain between 1 and 64 values");
  }
  return {};
}

}  // namespace runnerprotocol
