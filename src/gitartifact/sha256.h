// Incremental SHA-256 for the artifact's bundle and manifest digests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace gitartifact {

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

}  // namespace gitartifact
