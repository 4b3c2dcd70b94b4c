/*
 * Reads a source tree's lock, downloads the wheels it names one by one from an https feed and puts
 * each in the tree's wheel directory. ProvisionPackages drives the work through directory
 * descriptors, so later steps act on the directory that was opened and not on a path looked up
 * again. For each wheel, fetchWheel creates a TempWheel, download streams the answer into it while
 * counting and hashing, and checkDownload decides the outcome. The order matters: the temporary
 * file is closed and checked before commit renames it, and until then its destructor removes it on
 * any return. The factory at the middle checks the feed URL once, so fetching can simply append
 * path segments.
 */
#include "runner/environmentbuild/package_feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/url.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/wheel_lock.h"

namespace runner::environmentbuild {
namespace {

// Shared by every failure of provisioning; only the summary and the cause tell the cases apart.
constexpr std::string_view kCode = "package_authority_unavailable";
constexpr std::string_view kLockFile = "uv.lock";
constexpr std::string_view kWheelsDir = "wheels";
// How many random names TempWheel::create tries before it gives up with EEXIST.
constexpr int kTempAttempts = 64;

base::Error coded(std::string_view summary, base::Error cause) {
  return newDiagnostic(std::string(kCode), summary, std::move(cause));
}

// True when each '%' is followed by two hex digits: "%2F" passes, while "%2" and "%zz" fail. Text
// without '%' passes, and so does empty text.
bool hasValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The bound comes first so that the two digit reads stay inside the view: in "a%2" the '%' is
    // at 1, and 1 + 2 >= 3 refuses it.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    // Steps over the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return true;
}

// '@' is accepted here because the caller splits at the last '@', which leaves any earlier one in
// the user part. '%' is accepted as a byte, and hasValidEscapes judges what follows it.
bool isUserinfoByte(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes from 0x80 up are let through, so a host written in raw UTF-8 passes. Colons and brackets
// are in the set because a bracketed address reaches this check with its brackets on.
bool isHostByte(unsigned char c) {
  return c >= 0x80 || std::isalnum(c) ||
         std::string_view("!$&'()*+,;=:[]<>\"-_.~%").find(static_cast<char>(c)) != std::string_view::npos;
}

// A host name or bracketed address, with an optional numeric port.
bool isValidHost(std::string_view host) {
  std::string_view port;
  // A bracketed address holds colons of its own, so its port is looked for only after the ']':
  // "[::1]:8443" gives host "[::1]" and port ":8443". With close at 1 the brackets are empty,
  // which is refused.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The port keeps its leading ':' in both branches, so an empty view means no port was written.
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // substr(1) drops the ':' and is reached only for a non-empty port. A bare "host:" passes, since
  // no digits are left to fail.
  if (!port.empty() && !std::ranges::all_of(port.substr(1), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  return !host.empty() && std::ranges::all_of(host, isHostByte) && hasValidEscapes(host);
}

// An absolute https URL (scheme in any case) with a host, refusing what the
// URL parser of our peers refuses: control bytes, a bad %-escape outside the
// query, a byte no host or user name holds, a port that is no number. A
// blank is refused too: no request could carry it.
bool isAbsoluteHTTPS(std::string_view url) {
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
  // The fragment is cut off first, so that a '?', '/' or '@' inside it cannot be taken for part of
  // the address.
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
    if (!hasValidEscapes(url.substr(hash + 1))) return false;
    url = url.substr(0, hash);
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::toLowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (scheme != "https" || !rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('?'));  // the query is sent as written
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos && !hasValidEscapes(rest.substr(slash))) return false;
  std::string_view authority = rest.substr(0, slash);
  // The last '@' ends the user part: "a@b@host" has user part "a@b" and host "host".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!std::ranges::all_of(userinfo, isUserinfoByte) || !hasValidEscapes(userinfo)) return false;
    authority.remove_prefix(at + 1);
  }
  return isValidHost(authority);
}

// The source directory, or nullopt when there is none (and so no lock).
base::Result<std::optional<base::UniqueFd>> openSourceDirectory(const std::string& sourcePath) {
  // A missing directory is told apart from other failures because the caller treats it as nothing
  // to do, whereas any other errno ends the provisioning.
  base::UniqueFd dir(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && errno == ENOENT) return std::optional<base::UniqueFd>();
  if (!dir) return base::fail(base::pathError("open", sourcePath, errno));
  return std::optional<base::UniqueFd>(std::move(dir));
}

// The lock's text, or nullopt when the source has none. A link is refused:
// the lock is the source's own file.
base::Result<std::optional<std::string>> readLock(int sourceDir, const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO; the S_ISREG test below
  // then refuses it. The kind is read from the open descriptor, so it describes the very file that
  // is read.
  base::UniqueFd fd(
      ::openat(sourceDir, std::string(kLockFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) return std::optional<std::string>();
  if (!fd && errno == ELOOP) return base::fail(base::errorf("%s is a symbolic link", {path}));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::errorf("open %s: not a regular file", {path}));
  std::string text;
  std::array<char, 65536> buffer{};
  // The text may pass the limit by at most one buffer before the loop ends. A file of exactly
  // kMaxLockBytes still gets one more pass, whose read returns 0 and hands the text back; one byte
  // more leaves the loop and fails.
  while (text.size() <= kMaxLockBytes) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("read", path, errno));
    if (n == 0) return std::optional<std::string>(std::move(text));
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  return base::fail(base::errorf("read %s: file larger than %d bytes", {path, kMaxLockBytes}));
}

// sourceDir/wheels, created with mode 0700 when missing; a link or a file
// committed under that name is refused.
base::Result<base::UniqueFd> openWheelsDirectory(int sourceDir, const std::string& path) {
  const std::string name(kWheelsDir);
  // EEXIST is no failure here: the open below decides whether what is there is a real directory. A
  // directory that already existed keeps its mode.
  if (::mkdirat(sourceDir, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::pathError("mkdir", path, errno));
  }
  base::UniqueFd dir(::openat(sourceDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Both codes are tested because a link opened with O_DIRECTORY and O_NOFOLLOW may be reported as
  // either.
  if (!dir && (errno == ELOOP || errno == ENOTDIR)) {
    return base::fail(base::errorf("%s is not a directory of the source tree", {path}));
  }
  if (!dir) return base::fail(base::pathError("open", path, errno));
  return dir;
}

// A ".wheel-XXXXXX" file in the wheels directory, mode 0400 from its
// creation, removed on destruction unless it was renamed into place.
class TempWheel {
 public:
  static base::Result<TempWheel> create(int dir, const std::string& dirPath) {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      std::string name = ".wheel-" + TRY(base::randomName(6, kLetters));
      // O_EXCL makes the file a new one, and a taken name leads to another try. Mode 0400 does not
      // hinder writing, since the access of this descriptor is settled at the open that creates
      // the file.
      base::UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
      if (!fd && errno == EEXIST) continue;
      if (!fd) return base::fail(base::pathError("open", dirPath + "/" + name, errno));
      // The object takes over the name before fchmod runs, so a failure there still removes the
      // file.
      TempWheel temp(dir, dirPath, std::move(name), std::move(fd));
      // The mode given to openat is reduced by the umask; this sets exactly 0400.
      if (::fchmod(temp.fd_.get(), 0400) != 0) return base::fail(base::pathError("chmod", temp.path(), errno));
      return temp;
    }
    return base::fail(base::pathError("open", dirPath + "/.wheel-", EEXIST));
  }

  // The source's name is cleared explicitly because a moved-from string need not be empty, and its
  // destructor would otherwise unlink the file that now belongs to this object.
  TempWheel(TempWheel&& other) noexcept
      : dir_(other.dir_),
        dirPath_(std::move(other.dirPath_)),
        name_(std::move(other.name_)),
        fd_(std::move(other.fd_)) {
    other.name_.clear();
  }
  TempWheel& operator=(TempWheel&&) = delete;
  ~TempWheel() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  std::string path() const { return dirPath_ + "/" + name_; }

  // A write may take fewer bytes than offered, so the loop drops what was taken and offers the
  // rest until nothing is left.
  base::Result<> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::pathError("write", path(), errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Closing is reported rather than left to the destructor, because some file systems report a
  // failed write only at close.
  base::Result<> close() { return fd_.close(path()); }

  // Renames the file to file in the same directory, replacing what is there
  // (a link is replaced, never followed).
  base::Result<> commit(const std::string& file) {
    if (::renameat(dir_, name_.c_str(), dir_, file.c_str()) != 0) {
      return base::fail(base::pathError("rename", dirPath_ + "/" + file, errno));
    }
    // After the rename the temporary name is no longer ours; an empty name tells the destructor to
    // leave the directory alone.
    name_.clear();
    return {};
  }

 private:
  TempWheel(int dir, std::string dirPath, std::string name, base::UniqueFd fd)
      : dir_(dir), dirPath_(std::move(dirPath)), name_(std::move(name)), fd_(std::move(fd)) {}

  // Borrowed from the caller, which must keep the directory open for as long as this object lives;
  // rename and unlink both go through it.
  int dir_;
  std::string dirPath_;
  std::string name_;
  base::UniqueFd fd_;
};

// Builds a client from the given options, or from the defaults, with the body limit and the
// overflow behaviour replaced whatever the caller had set.
base::http::Client wheelClient(std::optional<base::http::Client> given) {
  base::http::Options options = given ? given->options() : base::http::Options{};
  // One byte over the bound, so that an oversized wheel is seen as such.
  options.maxResponseBody = static_cast<size_t>(kMaxWheelBytes) + 1;
  // Running over the limit must be an error: a body cut short without one would look like a
  // complete wheel.
  options.overflow = base::http::Overflow::Fail;
  return base::http::Client(options);
}

}  // namespace

AzureFeedPackageProvisioner::AzureFeedPackageProvisioner(std::string feedBaseURL,
                                                         std::shared_ptr<AzureScopedTokenSource> tokens,
                                                         base::http::Client client)
    : feedBaseURL_(std::move(feedBaseURL)), tokens_(std::move(tokens)), client_(std::move(client)) {}

// The result can be used only with a non-null token source and a checked URL, so ProvisionPackages
// tests neither again.
base::Result<std::shared_ptr<AzureFeedPackageProvisioner>> NewAzureFeedPackageProvisioner(
    std::string_view feedURL, std::shared_ptr<AzureScopedTokenSource> tokens,
    std::optional<base::http::Client> client) {
  std::string url(base::trimSpace(feedURL));
  if (url.empty() || !tokens) return base::fail("package feed URL and token source are required");
  if (!isAbsoluteHTTPS(url)) return base::fail("package feed URL must be an absolute https URL");
  if (url.ends_with("/")) url.pop_back();
  // The constructor is private and open to this friend function only, which is why plain new is
  // used instead of make_shared.
  return std::shared_ptr<AzureFeedPackageProvisioner>(
      new AzureFeedPackageProvisioner(std::move(url), std::move(tokens), wheelClient(std::move(client))));
}

namespace {

// What streaming one answer into a temporary wheel gave.
struct Download {
  base::Result<base::http::Response> answer = base::http::Response{};
  // Kept apart from the answer so that a failed close can be joined to an earlier error instead of
  // hiding it.
  base::Result<> closed;
  bool oversized = false;
  bool bodyStarted = false;  // the answer arrived: a later failure is the copy's
  // The sink can only return false to stop the transfer, so the storage error that made it stop is
  // saved here.
  std::optional<base::Error> writeFailure;
  std::string sha256;
};

// Runs the transfer and records what happened without judging it; checkDownload does that. The
// sink does not look at the status, so whatever body reaches it is stored in the temporary file,
// and the later status check keeps it from being committed.
Download download(const base::Context& ctx, const base::http::Client& client, base::http::Request request,
                  TempWheel& temp) {
  Download out;
  int64_t copied = 0;
  base::Sha256 digest;
  request.bodySink = [&](std::string_view chunk) {
    out.bodyStarted = true;
    // Counted before hashing and writing, so the chunk that crosses the limit never reaches the
    // disk. A total of 268435456 bytes passes; 268435457 stops the transfer.
    copied += static_cast<int64_t>(chunk.size());
    if (copied > kMaxWheelBytes) {
      out.oversized = true;
      return false;
    }
    digest.update(chunk);
    if (auto written = temp.write(chunk); !written) {
      out.writeFailure = written.error();
      return false;
    }
    return true;
  };
  out.answer = client.send(ctx, request);
  // Closed whether or not the transfer worked, and before the caller can rename the file.
  out.closed = temp.close();
  out.sha256 = digest.hexDigest();
  // The client may notice the excess before the sink does; both ways end in the same flag.
  if (!out.answer && base::is(out.answer.error(), base::http::responseTooLarge())) out.oversized = true;
  return out;
}

// The one coded error a download ends with, if any, in the order the
// failures matter: size, local storage, transport, status, content. A
// transfer that breaks once body bytes came is a failed copy, not an
// unreachable feed.
base::Result<> checkDownload(const Download& d, const LockedWheel& wheel) {
  // Tested first because a sink that stops for size has also set bodyStarted, and a failed answer
  // would then be reported as a storage problem.
  if (d.oversized) {
    return base::fail(coded("private wheel exceeds the permitted size",
                            base::errorf("%s exceeded %d bytes", {wheel.File, kMaxWheelBytes})));
  }
  // Comes before the answer for the same reason: the transfer may have failed only because the
  // sink stopped it.
  if (d.writeFailure) {
    return base::fail(coded("private wheel could not be stored",
                            d.closed ? *d.writeFailure : base::joinErrors(*d.writeFailure, d.closed.error())));
  }
  if (!d.answer && d.bodyStarted) {
    return base::fail(coded("private wheel could not be stored",
                            d.closed ? d.answer.error() : base::joinErrors(d.answer.error(), d.closed.error())));
  }
  if (!d.answer) return base::fail(coded("private package feed is unreachable", d.answer.error()));
  // The answer holds a response from here on, since both branches for a failed one have returned.
  if (d.answer->status != 200) {
    return base::fail(coded("private wheel could not be read from the feed",
                            base::errorf("feed answered %d for %s", {d.answer->status, wheel.File})));
  }
  // A wheel whose close failed may be incomplete on disk even if the digest of the received bytes
  // is right, so it must not be renamed.
  if (!d.closed) return base::fail(coded("private wheel could not be stored", d.closed.error()));
  // An empty SHA256 means there is no pin to compare with, and the wheel is then accepted on size,
  // status and storage alone.
  if (!wheel.SHA256.empty() && d.sha256 != wheel.SHA256) {
    return base::fail(coded("private wheel does not match the lock",
                            base::errorf("%s has sha256 %s, the lock pins %s", {wheel.File, d.sha256, wheel.SHA256})));
  }
  return {};
}

// Fetches one wheel into the wheels directory under its file name.
base::Result<> fetchWheel(const base::Context& ctx, const base::http::Client& client, const std::string& feedBase,
                          const std::string& token, int dir, const std::string& dirPath, const LockedWheel& wheel) {
  // Every early return below destroys temp and with it the unfinished file.
  auto temp = TempWheel::create(dir, dirPath);
  if (!temp) return base::fail(coded("private wheel could not be written", temp.error()));
  // Project and file are escaped one by one, so the slashes between them stay the only separators
  // added here. The escaped form is for the URL only; commit uses wheel.File as it stands.
  const base::http::Request request{
      .method = "GET",
      .url = feedBase + "/" + base::url::pathEscape(wheel.Project) + "/" + base::url::pathEscape(wheel.File),
      .headers = {{"x-ms-version", std::string(kStorageServiceVersion)}},
      .bearerToken = token};
  TRY(checkDownload(download(ctx, client, request, *temp), wheel));
  if (auto renamed = temp->commit(wheel.File); !renamed) {
    return base::fail(coded("private wheel could not be stored", renamed.error()));
  }
  return {};
}

}  // namespace

// The two joined paths serve error texts only; the files themselves are opened relative to the
// source descriptor.
base::Result<> AzureFeedPackageProvisioner::ProvisionPackages(const base::Context& ctx, const std::string& sourcePath) {
  const std::string lockPath = sourcePath + "/" + std::string(kLockFile);
  const std::string wheelsPath = sourcePath + "/" + std::string(kWheelsDir);
  auto source = openSourceDirectory(sourcePath);
  if (!source) return base::fail(coded("repository lock file could not be read", source.error()));
  if (!*source) return {};
  auto lock = readLock((*source)->get(), lockPath);
  if (!lock) return base::fail(coded("repository lock file could not be read", lock.error()));
  if (!*lock) return {};
  // Parsing comes before the directory is created, so an unusable lock leaves the source tree
  // unchanged.
  auto wheels = parseLocalRegistryWheels(**lock);
  if (!wheels) return base::fail(coded("repository lock file declares an unusable private wheel", wheels.error()));
  auto dir = openWheelsDirectory((*source)->get(), wheelsPath);
  if (!dir) return base::fail(coded("private wheel directory could not be created", dir.error()));
  // Returns only after the directory exists, so a lock without private wheels still leaves one to
  // copy from, and before a token is asked for.
  if (wheels->empty()) return {};
  auto token = tokens_->ScopedToken(ctx, kStorageTokenScope);
  if (!token) return base::fail(coded("private package feed authority could not be obtained", token.error()));
  for (const auto& wheel : *wheels) {
    // Errors from fetchWheel already carry the code and a summary, so they are passed on without
    // another wrapping.
    TRY(fetchWheel(ctx, client_, feedBaseURL_, *token, dir->get(), wheelsPath, wheel));
  }
  return {};
}

}  // namespace runner::environmentbuild
