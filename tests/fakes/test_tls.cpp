/*
 * Builds and runs one shell command that creates a self-signed CA, then a server key and request,
 * and signs the request with a subjectAltName for 127.0.0.1.
 */
#include "fakes/test_tls.h"

#include <cstdlib>
#include <stdexcept>

namespace fakes {

TestTls makeTestTls(const std::string& dir) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The && chain stops at the first step that fails, so the single status from std::system covers
  // them all.
  const std::string command =
      "cd '" + dir + "' && openssl req -x509 " + ec +
      " -keyout ca.key -out ca.crt -days 2 -subj /CN=fake-test-ca 2>/dev/null && "
      "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
      "-extfile server.ext 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make test certificates in " + dir);
  return {dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
}

}  // namespace fakes
