#include "runnerprotocol/base64url.h"

#include "base/base64.h"

namespace runnerprotocol {

// Envelopes have always been read with the unused bits ignored; refusing
// them now would turn away envelopes a peer's encoder made.
std::optional<std::string> decodeBase64URL(std::string_view text) {
  return base::decodeBase64(text, base::Base64Alphabet::UrlSafe, base::Base64Padding::Required,
                            base::Base64UnusedBits::Ignored);
}

}  // namespace runnerprotocol
