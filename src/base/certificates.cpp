/*
 * Walks a PEM bundle block by block and counts the certificates that OpenSSL can decode, freeing
 * each block as it goes.
 */
#include "base/certificates.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace base {

int countPEMCertificates(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  int accepted = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so a copy goes in and data still points at the
      // allocation to free.
      const unsigned char* cursor = data;
      if (X509* cert = d2i_X509(nullptr, &cursor, length)) {
        ++accepted;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return accepted;
}

}  // namespace base
