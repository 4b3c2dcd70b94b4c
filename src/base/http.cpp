#include "base/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/oserror.h"
#include "base/secrets.h"
#include "base/strings.h"

namespace base::http {

namespace {

// Idle handles kept per client; more concurrent calls simply make more.
constexpr std::size_t kMaxIdleHandles = 4;

const Error& timedOut() {
  static const Error e("Client.Timeout exceeded");
  return e;
}

// libcurl and its tree of TLS, Kerberos, LDAP and compression libraries cost
// every start of the program milliseconds in the dynamic loader, and most
// commands never speak HTTP: the library is opened on the first exchange.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// The libcurl functions the client calls, each held as `easy_init` for
// curl_easy_init with the header's own signature.
#define QS_CURL_FUNCTIONS(X)                                                                  \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo)    \
  X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) \
  X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read) X(multi_strerror)         \
  X(slist_append) X(slist_free_all) X(url) X(url_cleanup) X(url_set) X(url_get) X(free)

struct CurlApi {
#define QS_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  QS_CURL_FUNCTIONS(QS_CURL_MEMBER)
#undef QS_CURL_MEMBER
};

Result<CurlApi> openCurl() {
  void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(errorf("load HTTP library: %s", dlerror()));
  CurlApi api;
#define QS_CURL_RESOLVE(name)                                                            \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, "curl_" #name));        \
  if (!api.name) {                                                                       \
    auto err = errorf("load HTTP library: %s", dlerror());                              \
    dlclose(library);                                                                    \
    return fail(err);                                                                    \
  }
  QS_CURL_FUNCTIONS(QS_CURL_RESOLVE)
#undef QS_CURL_RESOLVE
  if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    auto err = errorf("curl init: %s", api.easy_strerror(code));
    dlclose(library);
    return fail(err);
  }
  return api;
}

// Loaded and initialised once, by whichever thread sends first; a failure
// stays the answer for the life of the process.
Result<const CurlApi*> loadCurl() {
  static const Result<CurlApi> api = openCurl();
  if (!api) return fail(api.error());
  return &*api;
}

// REQUIRES: loadCurl() succeeded (every exchange starts with acquire()).
const CurlApi& curl() { return *MUST(loadCurl()); }

// One easy handle and the multi handle that drives it; the multi handle
// owns the connection cache, so both are reused together.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Slot() : easy(curl().easy_init()), multi(curl().multi_init()) {}
  ~Slot() {
    if (multi) curl().multi_cleanup(multi);
    if (easy) curl().easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// What the callbacks collect during one exchange.
struct Transfer {
  std::size_t maxBody = 0;
  Overflow overflow = Overflow::Fail;
  Response response;
  bool sawStatus = false;
  int lastStatus = 0;
  bool headersDone = false;  // the final answer's header block ended
  bool tooLarge = false;
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::size_t received = 0;
  bool sinkRefused = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (n > t->maxBody - t->received) {
    // A truncating client keeps what fits; a sink never sees the excess.
    if (t->overflow == Overflow::Truncate && t->sink == nullptr) {
      t->response.body.append(data, t->maxBody - t->received);
    }
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->sink != nullptr) {
    if ((*t->sink)(std::string_view(data, n))) return n;
    t->sinkRefused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(data, n);
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each status line (an interim 1xx, each redirect hop) starts afresh.
    t->response.headers = Headers();
    t->sawStatus = true;
    t->headersDone = false;
    t->lastStatus = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') break;
        t->lastStatus = t->lastStatus * 10 + (c - '0');
      }
    }
    // "HTTP/1.1 404 Not Found": the words after the code.
    auto code = line.find(' ');
    auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t->response.reason = reason == std::string_view::npos ? "" : std::string(trim(line.substr(reason + 1)));
  } else if (trim(line).empty()) {
    // An interim 1xx block is followed by another status line.
    if (t->sawStatus && t->lastStatus >= 200) t->headersDone = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.add(std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// "Post" from "POST": the operation word of our peers' url errors.
std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + toLowerASCII(method.substr(1));
}

// The URL with any password replaced by "***".
std::string redactUrl(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  auto authorityStart = schemeEnd + 3;
  auto authorityEnd = url.find_first_of("/?#", authorityStart);
  auto authority = url.substr(authorityStart, authorityEnd == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : authorityEnd - authorityStart);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, authorityStart + colon + 1));
  out += "***";
  out += url.substr(authorityStart + at);
  return out;
}

Error urlError(const Request& req, const Error& cause) {
  return errorf("%s %q: %w", operationName(req.method), redactUrl(req.url), cause);
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// No control byte but the horizontal tab: a value is one line of text, and
// an escape sequence in a credential would reach whatever shows it.
bool validFieldValue(std::string_view v) {
  return std::ranges::none_of(v, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// A credential about to be sent, remembered so that a peer echoing it back
// cannot put it into what we log or print. "Bearer <token>" is remembered
// whole and by its token.
void rememberCredentials(const Request& req) {
  secrets::remember(req.bearerToken);
  for (const Header& h : req.headers.all()) {
    if (!equalFoldASCII(h.name, "Authorization") && !equalFoldASCII(h.name, "Proxy-Authorization") &&
        !equalFoldASCII(h.name, "X-Api-Key")) {
      continue;
    }
    secrets::remember(h.value);
    if (auto blank = h.value.rfind(' '); blank != std::string::npos) secrets::remember(h.value.substr(blank + 1));
  }
}

// Values are never echoed: one of them may be a credential.
Result<> validateHeaders(const Request& req) {
  for (const Header& h : req.headers.all()) {
    if (h.name.empty() || !std::ranges::all_of(h.name, [](char c) { return isTokenChar(c); })) {
      return fail(errorf("net/http: invalid header field name %q", h.name));
    }
    if (!validFieldValue(h.value)) {
      return fail(errorf("net/http: invalid header field value for key %s", h.name));
    }
  }
  if (!validFieldValue(req.bearerToken)) {
    return fail("net/http: invalid header field value for key Authorization");
  }
  rememberCredentials(req);
  return {};
}

bool sendsBody(const Request& req) {
  return !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

SlistPtr headerList(const Request& req) {
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    if (curl_slist* next = curl().slist_append(list, line.c_str())) list = next;
  };
  for (const Header& h : req.headers.all()) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!req.bearerToken.empty()) append("Authorization: Bearer " + req.bearerToken);
  // Drop what libcurl adds on its own, so the wire carries what was asked.
  if (!req.headers.has("Accept")) append("Accept:");
  if (!req.headers.has("Content-Type")) append("Content-Type:");
  append("Expect:");
  return SlistPtr(list, curl().slist_free_all);
}

long toMillis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

size_t readBody(char* data, size_t size, size_t count, void* user) {
  const auto* source = static_cast<const std::function<std::ptrdiff_t(char*, std::size_t)>*>(user);
  std::ptrdiff_t n = (*source)(data, size * count);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

void setMethodAndBody(CURL* easy, const Request& req) {
  const auto setopt = curl().easy_setopt;
  if (req.bodySource) {
    setopt(easy, CURLOPT_UPLOAD, 1L);
    setopt(easy, CURLOPT_READFUNCTION, &readBody);
    setopt(easy, CURLOPT_READDATA, &req.bodySource);
    setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodySourceSize));
    if (req.method != "PUT") setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!sendsBody(req)) {
    setopt(easy, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET" && !req.method.empty()) {
      setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else {
    setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

void configure(CURL* easy, const Options& opts, const Request& req, Transfer& t,
               curl_slist* headers, char* errorBuffer) {
  const auto setopt = curl().easy_setopt;
  curl().easy_reset(easy);
  setopt(easy, CURLOPT_URL, req.url.c_str());
  setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, opts.httpsRedirectsOnly ? "https" : "http,https");
  setopt(easy, CURLOPT_NOSIGNAL, 1L);
  setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system trust store, replaced where the operator (or a test with its
  // own authority) names another, as our peers' TLS stack allows.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    setopt(easy, CURLOPT_CAPATH, dir);
  }
  setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  setopt(easy, CURLOPT_HTTPHEADER, headers);
  setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
  setopt(easy, CURLOPT_WRITEDATA, &t);
  setopt(easy, CURLOPT_HEADERFUNCTION, &readHeader);
  setopt(easy, CURLOPT_HEADERDATA, &t);
  if (opts.overflow == Overflow::Fail) {
    setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.maxResponseBody));
  }
  if (opts.timeout.count() > 0) setopt(easy, CURLOPT_TIMEOUT_MS, toMillis(opts.timeout));
  if (opts.connectTimeout.count() > 0) {
    setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, toMillis(opts.connectTimeout));
  }
  if (opts.redirects == Redirects::Follow) {
    setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(opts.maxRedirects));
  }
  if (!opts.unixSocket.empty()) {
    setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opts.unixSocket.c_str());
  }
  if (!opts.userAgent.empty()) setopt(easy, CURLOPT_USERAGENT, opts.userAgent.c_str());
  if (!opts.caFile.empty()) {
    setopt(easy, CURLOPT_CAINFO, opts.caFile.c_str());
    setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  } else {
    // The trust the platform's TLS stack takes from the environment, which
    // libcurl does not read by itself.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      setopt(easy, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      setopt(easy, CURLOPT_CAPATH, dir);
    }
  }
  if (opts.proxy == Proxy::None) setopt(easy, CURLOPT_NOPROXY, "*");
  if (opts.tls == TlsFloor::V1_2) setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  setMethodAndBody(easy, req);
}

struct Outcome {
  CURLcode code = CURLE_OK;
  std::optional<Error> aborted;  // the Context ended the exchange, or libcurl broke
};

// Drives the exchange, waking at once on cancellation and no later than the
// Context's deadline (a progress callback would only be polled about once a
// second while the peer is silent).
Outcome run(Slot& slot, const Context& ctx) {
  Outcome out;
  curl().multi_add_handle(slot.multi, slot.easy);
  {
    CURLM* multi = slot.multi;
    auto wake = ctx.onCancel([multi] { curl().multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl().multi_perform(slot.multi, &running);
      if (mc != CURLM_OK) {
        out.aborted = errorf("curl: %s", curl().multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl().multi_info_read(slot.multi, &queued)) {
          if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
        }
        break;
      }
      if (auto err = ctx.err()) {
        out.aborted = *err;
        break;
      }
      int waitMs = static_cast<int>(toMillis(ctx.remaining(std::chrono::seconds(1))));
      curl().multi_poll(slot.multi, nullptr, 0, waitMs, nullptr);
    }
  }
  curl().multi_remove_handle(slot.multi, slot.easy);
  return out;
}

std::string lowerFirst(std::string_view in) {
  std::string s(in);
  // "SSL certificate problem" keeps its acronym.
  if (s.size() >= 2 && std::isupper(static_cast<unsigned char>(s[1]))) return s;
  return toLowerASCII(s.substr(0, 1)) + s.substr(std::min<size_t>(1, s.size()));
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

UrlParts urlParts(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl().url();
  if (!u) return parts;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto get = [u](CURLUPart part, unsigned flags) {
      char* value = nullptr;
      std::string s;
      if (curl().url_get(u, part, &value, flags) == CURLUE_OK && value) s = value;
      curl().free(value);
      return s;
    };
    parts.scheme = get(CURLUPART_SCHEME, 0);
    parts.host = get(CURLUPART_HOST, 0);
    parts.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl().url_cleanup(u);
  return parts;
}

// "tcp 127.0.0.1:8080" or "unix /run/x.sock": what a failed dial names.
std::string dialTarget(CURL* easy, const Options& opts, const Request& req) {
  if (!opts.unixSocket.empty()) return "unix " + opts.unixSocket;
  char* ip = nullptr;
  long port = 0;
  curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl().easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  std::string host = ip && *ip ? ip : urlParts(req.url).host;
  std::string portText = port > 0 ? std::to_string(port) : urlParts(req.url).port;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return "tcp " + host + ":" + portText;
}

Error timeoutError(CURL* easy, const Options& opts, const Request& req, const Transfer& t) {
  long requestBytes = 0;
  curl().easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes);
  bool connectBoundFirst = opts.connectTimeout.count() > 0 &&
                           (opts.timeout.count() == 0 || opts.connectTimeout < opts.timeout);
  if (requestBytes == 0 && connectBoundFirst) {
    return Error::wrap("dial " + dialTarget(easy, opts, req) + ": i/o timeout", {timedOut()});
  }
  const char* phase = t.sawStatus ? " (Client.Timeout or context cancellation while reading body)"
                                  : " (Client.Timeout exceeded while awaiting headers)";
  return Error::wrap(deadlineExceeded().text() + phase, {timedOut()});
}

Error transportError(CURL* easy, CURLcode code, const Options& opts, const Request& req,
                     const char* errorBuffer) {
  long osErrno = 0;
  curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  int errnum = static_cast<int>(osErrno);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (errnum != 0)
        return errorf("dial %s: %w", dialTarget(easy, opts, req), syscallError("connect", errnum));
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      return errorf("dial tcp: lookup %s: no such host", urlParts(req.url).host);
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // For an http or https request the refusal is about the answer (no
      // status line, a redirect elsewhere): libcurl's own text says which.
      const std::string scheme = urlParts(req.url).scheme;
      if (scheme != "http" && scheme != "https") return errorf("unsupported protocol scheme %q", scheme);
      break;
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return errorf("stopped after %d redirects", opts.maxRedirects);
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (errnum != 0) return syscallError(code == CURLE_SEND_ERROR ? "write" : "read", errnum);
      break;
    default:
      break;
  }
  std::string reason = errorBuffer[0] ? errorBuffer : curl().easy_strerror(code);
  return Error(lowerFirst(reason));
}

void keepStatus(CURL* easy, Response& response) {
  long status = 0;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* location = nullptr;
  if (status >= 300 && status < 400 && curl().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    response.redirectURL = location;
  }
}

Error tooLargeError(const Error& sentinel, std::size_t limit) {
  return Error::wrap(sentinel.text() + " (limit " + std::to_string(limit) + " bytes)", {sentinel});
}

}  // namespace

struct ClientState {
  Options options;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  Result<std::unique_ptr<Slot>> acquire() {
    TRY(loadCurl());
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    if (!slot->easy || !slot->multi) return fail("curl: cannot create a handle");
    return slot;
  }

  void release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(slot));
  }
};

void Headers::add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(list_, [&](const Header& h) { return equalFoldASCII(h.name, name); });
  add(std::move(name), std::move(value));
}

std::string Headers::get(std::string_view name) const {
  for (const Header& h : list_) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(list_, [&](const Header& h) { return equalFoldASCII(h.name, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : list_) {
    if (equalFoldASCII(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::string Request::describe() const {
  std::string out = (method.empty() ? std::string("GET") : method) + " " + redactUrl(url);
  for (const Header& h : headers.all()) {
    bool secret = equalFoldASCII(h.name, "Authorization") || equalFoldASCII(h.name, "Proxy-Authorization") ||
                  equalFoldASCII(h.name, "Cookie");
    out += "\n" + h.name + ": " + (secret ? "[redacted]" : h.value);
  }
  if (!bearerToken.empty()) out += "\nAuthorization: Bearer [redacted]";
  if (!body.empty()) out += "\n(body: " + std::to_string(body.size()) + " bytes)";
  return out;
}

const Error& requestTooLarge() {
  static const Error e("request body too large");
  return e;
}

const Error& responseTooLarge() {
  static const Error e("response body too large");
  return e;
}

const Error& responseBodyRefused() {
  static const Error e("response body refused by its reader");
  return e;
}

bool isTimeout(const Error& err) { return is(err, timedOut()) || is(err, deadlineExceeded()); }

Client::Client(Options options) : state_(std::make_shared<ClientState>()) {
  state_->options = std::move(options);
}

const Options& Client::options() const { return state_->options; }

Result<Response> Client::send(const Context& ctx, const Request& req) const {
  const Options& opts = state_->options;
  if (auto err = ctx.err()) return fail(urlError(req, *err));
  const auto bodySize = req.bodySource ? static_cast<std::size_t>(std::max<std::int64_t>(req.bodySourceSize, 0))
                                       : req.body.size();
  if (bodySize > opts.maxRequestBody) {
    return fail(urlError(req, tooLargeError(requestTooLarge(), opts.maxRequestBody)));
  }
  if (auto valid = validateHeaders(req); !valid) return fail(urlError(req, valid.error()));
  auto acquired = state_->acquire();
  if (!acquired) return fail(urlError(req, acquired.error()));
  std::unique_ptr<Slot> slot = std::move(*acquired);

  Transfer t;
  t.maxBody = opts.maxResponseBody;
  t.overflow = opts.overflow;
  if (req.bodySink) t.sink = &req.bodySink;
  SlistPtr headers = headerList(req);
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(slot->easy, opts, req, t, headers.get(), errorBuffer);
  Outcome out = run(*slot, ctx);

  std::optional<Error> failure;
  if (out.aborted) {
    failure = *out.aborted;
  } else if (out.code == CURLE_OK || (t.tooLarge && opts.overflow == Overflow::Truncate)) {
    keepStatus(slot->easy, t.response);
  } else if (opts.keepPartialBody && t.headersDone && !t.sinkRefused && !t.tooLarge &&
             out.code != CURLE_FILESIZE_EXCEEDED) {
    keepStatus(slot->easy, t.response);
    const Error cause = out.code == CURLE_OPERATION_TIMEDOUT ? timeoutError(slot->easy, opts, req, t)
                                                             : transportError(slot->easy, out.code, opts, req, errorBuffer);
    t.response.bodyError = cause.text();
  } else if (t.sinkRefused) {
    failure = responseBodyRefused();
  } else if (t.tooLarge || out.code == CURLE_FILESIZE_EXCEEDED) {
    failure = tooLargeError(responseTooLarge(), opts.maxResponseBody);
  } else if (out.code == CURLE_OPERATION_TIMEDOUT) {
    // The Context's deadline may have passed in the same instant.
    failure = ctx.err() ? *ctx.err() : timeoutError(slot->easy, opts, req, t);
  } else {
    failure = transportError(slot->easy, out.code, opts, req, errorBuffer);
  }
  // An idle handle must not keep pointers into this frame.
  curl().easy_reset(slot->easy);
  state_->release(std::move(slot));
  if (failure) return fail(urlError(req, *failure));
  return std::move(t.response);
}

}  // namespace base::http
