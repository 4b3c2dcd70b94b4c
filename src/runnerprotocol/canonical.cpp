/*
 * Forwards to the base library and joins the two steps: a digest is taken over the canonical
 * bytes, and a value that cannot be serialised returns its error before anything is hashed.
 */
#include "runnerprotocol/canonical.h"

#include "base/json.h"
#include "base/sha256.h"

namespace runnerprotocol {

base::Result<std::string> canonicalJSON(const base::json::Value& value) { return base::json::canonical(value); }

std::string sha256Hex(std::string_view bytes) { return base::sha256Hex(bytes); }

base::Result<std::string> canonicalDigest(const base::json::Value& value) {
  auto bytes = TRY(canonicalJSON(value));
  return sha256Hex(bytes);
}

}  // namespace runnerprotocol
