// Base64 with "=" padding (RFC 4648): the standard alphabet (HTTP Basic
// credentials, Kubernetes secrets) and the URL-safe one of section 5 (the
// credential envelopes).
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string encodeBase64(std::string_view bytes);
std::string encodeBase64URL(std::string_view bytes);

}  // namespace base
