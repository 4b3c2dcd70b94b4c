// A throw-away certificate authority and a certificate for 127.0.0.1 and ::1 that it
// signed, made with the openssl tool, for loopback TLS fakes. Extra host
// names let a fake stand behind a tunnel for a public host.
#pragma once

#include <string>
#include <vector>

namespace fakes {

// How the certificate names its hosts.
enum class Naming {
  SubjectAltName,  // 127.0.0.1, ::1 and the extra names, in subjectAltName
  CommonNameOnly,  // the first extra name as the subject's common name, no subjectAltName
};

class TestAuthority {
 public:
  // The certificate also names each of dnsNames (an address as an IP name). Throws std::runtime_error
  // when openssl fails. REQUIRES: dnsNames not empty for Naming::CommonNameOnly.
  explicit TestAuthority(const std::vector<std::string>& dnsNames = {}, Naming naming = Naming::SubjectAltName);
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
