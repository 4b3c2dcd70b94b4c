// SHA-256 in lower-case hex, whole or streamed: artifacts, bundles,
// manifests and downloads are digested through this one type.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; call once, after the last update.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 64 lower-case hexadecimal digits of bytes' SHA-256.
std::string sha256Hex(std::string_view bytes);

}  // namespace base
