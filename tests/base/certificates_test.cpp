#include "base/certificates.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/testkit.h"

namespace {

// A self-signed certificate made once with `openssl req -x509`.
std::string certificate() {
  return testkit::readFile(std::string(QS_TEST_DATA_DIR) + "/test_certificate.pem");
}

TEST(CountPEMCertificates, CountsOnlyCertificatesThatParse) {
  const std::string cert = certificate();
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string pem;
    int want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"markers around garbage", garbage, 0},
      {"a key only", key, 0},
      {"one certificate", cert, 1},
      {"a key then two certificates", key + cert + cert, 2},
      {"garbage then a certificate", garbage + cert, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(base::countPEMCertificates(c.pem), c.want) << c.name;
}

}  // namespace
