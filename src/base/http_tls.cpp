#include "base/http_tls.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/http_conn.h"
#include "base/oserror.h"
#include "base/sigpipe.h"
#include "base/url.h"

namespace base::http::internal {

namespace {

constexpr const char* kSslLibrary = "libssl.so.3";

// The functions called, each held as `SSL_new` under its own name with the
// header's signature; libcrypto's come through libssl's handle.
// clang-format off
#define QS_SSL_FUNCTIONS(X)                                                                           \
  X(OPENSSL_init_ssl) X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl)              \
  X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_CTX_load_verify_locations)                       \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_alpn_protos) X(SSL_new) X(SSL_free) X(SSL_set_fd)   \
  X(SSL_ctrl) X(SSL_set_hostflags) X(SSL_get0_param) X(SSL_connect) X(SSL_read)                       \
  X(SSL_write) X(SSL_get_error) X(SSL_has_pending) X(SSL_get_verify_result) X(SSL_shutdown)            \
  X(ERR_get_error) X(ERR_peek_error) X(ERR_error_string_n) X(ERR_clear_error)                         \
  X(X509_verify_cert_error_string) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_VERIFY_PARAM_set1_host)
// clang-format on

struct SslApi {
#define QS_SSL_MEMBER(name) decltype(&::name) name = nullptr;
  QS_SSL_FUNCTIONS(QS_SSL_MEMBER)
#undef QS_SSL_MEMBER
};

Result<SslApi> openSsl() {
  void* library = dlopen(kSslLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(errorf("load TLS library: %s", dlerror()));
  SslApi api;
#define QS_SSL_RESOLVE(name)                                                    \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, #name));       \
  if (!api.name) {                                                              \
    auto err = errorf("load TLS library: %s", dlerror());                      \
    dlclose(library);                                                           \
    return fail(err);                                                           \
  }
  QS_SSL_FUNCTIONS(QS_SSL_RESOLVE)
#undef QS_SSL_RESOLVE
  if (api.OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return fail(Error("load TLS library: initialisation failed"));
  }
  return api;
}

// Loaded once, by whichever thread dials first; a failure stays the answer.
Result<const SslApi*> loadSsl() {
  static const Result<SslApi> api = openSsl();
  if (!api) return fail(api.error());
  return &*api;
}

const SslApi& ssl() { return *MUST(loadSsl()); }

// The latest library error as text, and the queue emptied.
std::string libraryError() {
  unsigned long code = ssl().ERR_get_error();
  if (code == 0) return "";
  char text[256] = {};
  ssl().ERR_error_string_n(code, text, sizeof text);
  ssl().ERR_clear_error();
  return text;
}

// What identifies the trust a context was built from: the settings, the
// variables the system store reads, and the files as they are now (a
// projected CA file is replaced whole, so a new one means a new context).
std::string fileStamp(const char* path) {
  struct stat st {};
  if (path == nullptr || *path == '\0' || ::stat(path, &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::string trustKey(const TlsSettings& s) {
  if (!s.caFile.empty()) return "file\n" + s.caFile + "\n" + fileStamp(s.caFile.c_str()) + (s.tls12 ? "\n1.2" : "");
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  return std::string("system\n") + (file ? file : "") + "\n" + fileStamp(file) + "\n" + (dir ? dir : "") +
         (s.tls12 ? "\n1.2" : "");
}

struct ContextCache {
  std::mutex mu;
  std::map<std::string, SSL_CTX*> byTrust;  // kept for the process's life
};

Result<SSL_CTX*> contextFor(const TlsSettings& s) {
  static ContextCache cache;
  const std::string key = trustKey(s);
  std::lock_guard lock(cache.mu);
  if (auto it = cache.byTrust.find(key); it != cache.byTrust.end()) return it->second;
  SSL_CTX* ctx = ssl().SSL_CTX_new(ssl().TLS_client_method());
  if (ctx == nullptr) return fail(errorf("tls: %s", libraryError()));
  ssl().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // An end without close_notify stays visible (cutShort): a body that lasts
  // until the close is whole only when the peer said so.
  ssl().SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  ssl().SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                     nullptr);
  int loaded = 0;
  if (!s.caFile.empty()) {
    loaded = ssl().SSL_CTX_load_verify_locations(ctx, s.caFile.c_str(), nullptr);
  } else {
    // The system store, or SSL_CERT_FILE and SSL_CERT_DIR when set.
    loaded = ssl().SSL_CTX_set_default_verify_paths(ctx);
  }
  if (loaded != 1) {
    std::string why = libraryError();
    ssl().SSL_CTX_free(ctx);
    return fail(errorf("tls: cannot load the trusted certificates: %s", why));
  }
  if (s.tls12) ssl().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  ssl().SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  // A context whose files changed stays in use by open connections: it is
  // dropped from the cache, never freed.
  cache.byTrust[key] = ctx;
  return ctx;
}

// What a failed call of libssl means: wait for the socket, the peer's end
// (announced by close_notify, or not), or an error.
enum class Step { Again, Closed, Cut, Failed };

struct Failure {
  Step step;
  std::optional<Error> error;
};

Failure classify(SSL* s, int rc, short& events) {
  const int code = ssl().SSL_get_error(s, rc);
  const int savedErrno = errno;
  switch (code) {
    case SSL_ERROR_WANT_READ:
      events = POLLIN;
      return {Step::Again, std::nullopt};
    case SSL_ERROR_WANT_WRITE:
      events = POLLOUT;
      return {Step::Again, std::nullopt};
    case SSL_ERROR_ZERO_RETURN:
      return {Step::Closed, std::nullopt};
    case SSL_ERROR_SYSCALL: {
      std::string why = libraryError();
      if (!why.empty()) return {Step::Failed, errorf("tls: %s", why)};
      if (savedErrno == 0) return {Step::Cut, std::nullopt};
      return {Step::Failed, osError(savedErrno)};
    }
    default: {
      const unsigned long first = ssl().ERR_peek_error();
      if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ssl().ERR_clear_error();
        return {Step::Cut, std::nullopt};
      }
      std::string why = libraryError();
      return {Step::Failed, Error(why.empty() ? "tls: protocol error" : "tls: " + why)};
    }
  }
}

}  // namespace

Result<> loadTlsLibrary() {
  TRY(loadSsl());
  return {};
}

Result<std::unique_ptr<TlsStream>> TlsStream::open(Waiter& w, int fd, const std::string& host,
                                                   const TlsSettings& settings) {
  TRY(loadSsl());
  SSL_CTX* ctx = TRY(contextFor(settings));
  SSL* s = ssl().SSL_new(ctx);
  if (s == nullptr) return fail(errorf("tls: %s", libraryError()));
  std::unique_ptr<TlsStream> stream(new TlsStream(s, fd));
  if (ssl().SSL_set_fd(s, fd) != 1) return fail(errorf("tls: %s", libraryError()));
  // Without the name or address to check, no handshake: it would trust any
  // certificate of the roots. The name goes with its length, so that one
  // with a NUL inside is refused rather than checked cut at the NUL.
  const bool literal = host.find('\0') == std::string::npos && url::isIPLiteral(host);
  if (literal) {
    if (ssl().X509_VERIFY_PARAM_set1_ip_asc(ssl().SSL_get0_param(s), host.c_str()) != 1) {
      return fail(errorf("tls: cannot check the certificate for the address %q", host));
    }
  } else {
    // A wildcard stands for a whole label ("*.example.com"), never part of
    // one ("f*.example.com"), as libcurl and our peers' TLS stacks match.
    // Only the subjectAltName names a host: a certificate whose subject
    // alone names it is refused.
    ssl().SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    auto* name = const_cast<char*>(host.c_str());
    if (ssl().X509_VERIFY_PARAM_set1_host(ssl().SSL_get0_param(s), host.data(), host.size()) != 1 ||
        ssl().SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name) != 1) {
      return fail(errorf("tls: cannot check the certificate for the name %q", host));
    }
  }
  for (;;) {
    ssl().ERR_clear_error();
    errno = 0;
    int rc = 0;
    {
      QuietPipe quiet;
      rc = ssl().SSL_connect(s);
    }
    if (rc == 1) return stream;
    const long verify = ssl().SSL_get_verify_result(s);
    short events = 0;
    Failure f = classify(s, rc, events);
    if (verify != X509_V_OK) {
      return fail(errorf("tls: failed to verify certificate: %s", ssl().X509_verify_cert_error_string(verify)));
    }
    if (f.step == Step::Closed || f.step == Step::Cut) return fail(Error("tls: handshake: EOF"));
    if (f.step == Step::Failed) return fail(Error::wrap("tls: handshake failed: " + f.error->text(), {*f.error}));
    TRY(w.wait(fd, events));
  }
}

TlsStream::~TlsStream() {
  auto* s = static_cast<SSL*>(ssl_);
  {
    QuietPipe quiet;
    ssl().SSL_shutdown(s);  // best effort: the socket is non-blocking
  }
  ssl().ERR_clear_error();
  ssl().SSL_free(s);
}

bool TlsStream::buffered() const { return ssl().SSL_has_pending(static_cast<SSL*>(ssl_)) == 1; }

namespace {

// Repeats one read or write until it moves bytes (their count), the peer
// closed (0; cut tells whether without close_notify), or it failed; a
// failure carrying an errno is named after op.
template <class Call>
Result<size_t> transfer(Waiter& w, int fd, void* handle, const char* op, bool& cut, Call call) {
  auto* s = static_cast<SSL*>(handle);
  for (;;) {
    ssl().ERR_clear_error();
    errno = 0;
    int rc = 0;
    {
      QuietPipe quiet;  // a read may write too (a key update's answer)
      rc = call(s);
    }
    if (rc > 0) return static_cast<size_t>(rc);
    short events = 0;
    Failure f = classify(s, rc, events);
    if (f.step == Step::Closed || f.step == Step::Cut) {
      cut = f.step == Step::Cut;
      return size_t{0};
    }
    if (f.step == Step::Failed) {
      if (auto errnum = errnoOf(*f.error)) return fail(syscallError(op, *errnum));
      return fail(*f.error);
    }
    TRY(w.wait(fd, events));
  }
}

}  // namespace

Result<size_t> TlsStream::read(Waiter& w, char* out, size_t size) {
  const int want = static_cast<int>(std::min<size_t>(size, 1 << 30));
  return transfer(w, fd_, ssl_, "read", cutShort_, [&](SSL* s) { return ssl().SSL_read(s, out, want); });
}

Result<size_t> TlsStream::write(Waiter& w, const char* data, size_t size) {
  const int want = static_cast<int>(std::min<size_t>(size, 1 << 30));
  bool cut = false;
  const size_t n = TRY(transfer(w, fd_, ssl_, "write", cut, [&](SSL* s) { return ssl().SSL_write(s, data, want); }));
  if (n == 0) return fail(syscallError("write", EPIPE));
  return n;
}

}  // namespace base::http::internal
