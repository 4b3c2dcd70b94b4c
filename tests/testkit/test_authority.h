// Throw-away certificate authorities for loopback TLS fakes, made with the
// openssl tool. One authority serves the whole process, made on first use,
// and so does its certificate for 127.0.0.1 and ::1: key generation is the
// slow part of a TLS test. Extra host names let a fake stand behind a tunnel
// for a public host; they get a certificate of their own from that authority.
#pragma once

#include <string>
#include <vector>

namespace testkit {

// How the certificate names its hosts.
enum class Naming {
  SubjectAltName,  // 127.0.0.1, ::1 and the extra names, in subjectAltName
  CommonNameOnly,  // the first extra name as the subject's common name, no subjectAltName
};

// Which authority signs the certificate.
enum class Signer {
  Shared,    // the process's one authority
  Stranger,  // an authority of its own, trusted by nobody else
};

class TestAuthority {
 public:
  // The certificate also names each of dnsNames (an address as an IP name). Throws std::runtime_error
  // when openssl fails. REQUIRES: dnsNames not empty for Naming::CommonNameOnly.
  explicit TestAuthority(const std::vector<std::string>& dnsNames = {}, Naming naming = Naming::SubjectAltName,
                         Signer signer = Signer::Shared);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& caPath() const { return ca_; }
  const std::string& certificatePath() const { return cert_; }
  const std::string& keyPath() const { return key_; }

 private:
  std::string dir_;  // empty when every file is the process's shared one
  std::string ca_, cert_, key_;
};

}  // namespace testkit
