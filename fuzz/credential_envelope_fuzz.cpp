// Arbitrary bytes as a running attempt's credential envelope. An even first
// byte sends the rest as the envelope JSON (encoded here, so the decoder's
// JSON and checks get the bytes); an odd one sends the rest as the encoded
// text itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/timefmt.h"
#include "runnerprotocol/integration_test.h"

namespace {

using namespace runnerprotocol;

const IntegrationTestSpec& expectedSpec() {
  static const IntegrationTestSpec spec{
      .test_id = "api-smoke",
      .argv = {"pytest"},
      .timeout_seconds = 60,
      .max_output_bytes = 4096,
      .network_mode = "pod-policy",
      .egress_rules = std::vector<IntegrationTestEgressRule>{},
      .host_aliases = std::vector<IntegrationTestHostAlias>{},
      .secret_bindings =
          std::vector<IntegrationTestSecretBinding>{
              {"0123456789abcdef0123456789abcdef", "token", "API_TOKEN"},
              {"0123456789abcdef0123456789abcdef", "url", "DB_URL"},
          },
  };
  return spec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  IntegrationTestRedeemOutput answer;
  answer.integration_test_attempt_uuid = "attempt-1";
  answer.expires_at = "2030-01-01T00:00:00Z";
  answer.outcome = "running";
  answer.credential_envelope = data[0] % 2 == 0 ? base::encodeBase64URL(rest) : std::string(rest);
  static const base::SystemTime now = base::parseRFC3339("2029-12-31T00:00:00Z").value();
  auto envelope = answer.DecodeCredentialEnvelope(expectedSpec(), now);
  if (envelope) {
    // Only bound variables with bounded values come through.
    if (envelope->environment.size() != 2) __builtin_trap();
    for (const auto& [name, value] : envelope->environment) {
      if (value.empty() || value.size() > 32768 || (name != "API_TOKEN" && name != "DB_URL")) __builtin_trap();
    }
  }
  return 0;
}
