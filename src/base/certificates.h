// Checks of PEM certificate bundles that a peer's trust is built on.
#pragma once

#include <string_view>

namespace base {

// How many CERTIFICATE blocks of pem hold a certificate that parses; blocks
// of other kinds are skipped, so a key, or markers around garbage, count
// for nothing.
int countPEMCertificates(std::string_view pem);

}  // namespace base
