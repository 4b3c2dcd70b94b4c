// The libcrypto functions the program calls, forwarded to the shared
// library opened on the first call. A missing library or symbol stops the
// program: a digest that silently hashed nothing would be worse.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// The argument is either the library's file name or a symbol's name. It must be called directly
// after the failed loader call, because dlerror describes the latest failure.
[[noreturn]] void unavailable(const char* what) {
  std::fprintf(stderr, "load %s: %s\n", what, dlerror());
  std::abort();
}

void* library() {
  // The handle is never closed, so function pointers resolved from it stay valid. RTLD_LOCAL keeps
  // the library's symbols out of the global scope, where the forwarders below have the same names.
  static void* handle = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) unavailable(kCryptoLibrary);
  return handle;
}

void* symbol(const char* name) {
  // Looking the name up through the handle finds the library's function, not the forwarder of the
  // same name in this program, which would end up calling itself.
  void* found = dlsym(library(), name);
  if (found == nullptr) unavailable(name);
  return found;
}

}  // namespace

// The library's function of that name, resolved once.
#define QS_CRYPTO(name) (*[] {                                               \
  static const auto fn = reinterpret_cast<decltype(&::name)>(symbol(#name)); \
  return fn;                                                                 \
}())

extern "C" {

// Each use of the macro has its own lambda and so its own static pointer. A symbol is therefore
// looked up when its forwarder is first called, and a missing one stops the program only then.
int BIO_free(BIO* bio) { return QS_CRYPTO(BIO_free)(bio); }
BIO* BIO_new_mem_buf(const void* buffer, int length) { return QS_CRYPTO(BIO_new_mem_buf)(buffer, length); }
// OPENSSL_free is a macro that expands to this call with the caller's file and line, so this is
// the name that has to be forwarded.
void CRYPTO_free(void* pointer, const char* file, int line) { QS_CRYPTO(CRYPTO_free)(pointer, file, line); }
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  return QS_CRYPTO(EVP_Digest)(data, count, md, size, type, impl);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
  return QS_CRYPTO(EVP_DigestFinal_ex)(ctx, md, size);
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return QS_CRYPTO(EVP_DigestInit_ex)(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  return QS_CRYPTO(EVP_DigestUpdate)(ctx, data, count);
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { QS_CRYPTO(EVP_MD_CTX_free)(ctx); }
EVP_MD_CTX* EVP_MD_CTX_new() { return QS_CRYPTO(EVP_MD_CTX_new)(); }
const EVP_MD* EVP_sha256() { return QS_CRYPTO(EVP_sha256)(); }
int PEM_read_bio(BIO* bio, char** name, char** header, unsigned char** data, long* length) {
  return QS_CRYPTO(PEM_read_bio)(bio, name, header, data, length);
}
X509* d2i_X509(X509** out, const unsigned char** in, long length) { return QS_CRYPTO(d2i_X509)(out, in, length); }
void X509_free(X509* cert) { QS_CRYPTO(X509_free)(cert); }

}  // extern "C"
