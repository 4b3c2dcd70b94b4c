// A throw-away certificate authority and a certificate for 127.0.0.1 and ::1 that it
// signed, made with the openssl tool, for loopback TLS fakes.
#pragma once

#include <string>

namespace fakes {

class TestAuthority {
 public:
  // Throws std::runtime_error when openssl fails.
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& caPath() const { return ca_; }
  const std::string& certificatePath() const { return cert_; }
  const std::string& keyPath() const { return key_; }

 private:
  std::string dir_, ca_, cert_, key_;
};

}  // namespace fakes
