// A test certificate authority and a server certificate for 127.0.0.1,
// made with the openssl tool in a directory the test owns, for loopback
// HTTPS fakes.
#pragma once

#include <string>

namespace fakes {

struct TestTls {
  std::string caPath;
  std::string certPath;
  std::string keyPath;
};

// Writes ca.crt, server.crt and server.key (and their helpers) into dir.
// Throws std::runtime_error when openssl fails.
TestTls makeTestTls(const std::string& dir);

}  // namespace fakes
