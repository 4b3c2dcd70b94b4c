/*
 * Reads a lock's text, picks out the wheels pinned from the local "wheels" registry and downloads
 * the ones not yet usable in the worktree. The lock is parsed with patterns, block by block, and
 * not as full TOML. Work proceeds in a fixed order: lock, token, feed address, directory, then one
 * wheel after another, so a lock without wheels or a run without a token ends before anything is
 * created. File operations on wheels go through one open directory descriptor, which must outlive
 * them. Each download is written and hashed under a temporary name and renamed only after its
 * checks pass.
 */
#include "runner/dependencies/internal_wheels.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/pattern.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/url.h"
#include "runner/dependencies/lock_digest.h"
#include "runner/repositories/git_command.h"
#include "runner/core_api_url.h"

namespace runner::dependencies {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultFeed = "https://talvendowheels.blob.core.windows.net/simple";
constexpr std::string_view kStorageResource = "https://storage.azure.com/";
constexpr std::string_view kStorageVersion = "2021-08-06";
// Used twice: as the deadline shared by the whole run and as the client's own timeout.
constexpr auto kDownloadDeadline = 300s;
constexpr auto kIdentityDeadline = 3s;
// 1 << 20 is 1048576 bytes, the most that is read of a metadata answer.
constexpr size_t kIdentityAnswerLimit = 1 << 20;

// (?m) lets ^ match at each line start, so the name inside an indented or inline dependency entry
// is not taken for the package's own.
inline constinit const base::Pattern kNameLine{R"re((?m)^name = "([^"]+)")re"};
// The .whl ending passes over source archives, and [^"] keeps the match inside one quoted string.
inline constinit const base::Pattern kWheelPath{R"re(path = "([^"]+\.whl)")re"};
inline constinit const base::Pattern kWheelHash{R"re(hash = "sha256:([0-9a-f]{64})")re"};
inline constinit const base::Pattern kClientId{"^[0-9a-fA-F-]{36}$"};

// The line of text that holds position at.
std::string_view lineAround(std::string_view text, size_t at) {
  // For "a\nbcd\ne" and at = 3, rfind gives 1, so begin is 2; find gives 5, so the result is
  // "bcd". The min covers a last line with no newline, where find returns npos.
  const size_t start = text.rfind('\n', at);
  const size_t begin = start == std::string_view::npos ? 0 : start + 1;
  const size_t end = std::min(text.find('\n', at), text.size());
  return text.substr(begin, end - begin);
}

// One block's wheel, when it is a "wheels"-registry package with a name and
// a wheel path.
base::Result<std::optional<InternalWheel>> blockWheel(std::string_view block) {
  // Blocks that do not qualify give nullopt and are skipped; an error is kept for a qualifying
  // block whose names cannot be used.
  if (block.find(R"(registry = "wheels")") == std::string_view::npos) return std::nullopt;
  // Both pieces point into block and copy nothing, which is what makes the offset arithmetic on
  // path.data() below valid.
  re2::StringPiece name, path;
  if (!RE2::PartialMatch(block, kNameLine.regex(), &name)) return std::nullopt;
  if (!RE2::PartialMatch(block, kWheelPath.regex(), &path)) return std::nullopt;
  const std::string file(path.data(), path.size());
  // The name becomes both a file in the wheels directory and a URL segment, so it may not hold a
  // separator. Any ".." is refused, even inside a name such as a..b.whl.
  if (file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
      file.find("..") != std::string::npos) {
    return base::fail(base::sprintf("lock wheel %q is not a bare filename", file));
  }
  const std::string project(name.data(), name.size());
  // Escaped as a path segment, only a dot segment could still move the
  // request elsewhere on the feed.
  if (project == "." || project == "..") {
    return base::fail(base::sprintf("lock package %q is not a plain name", project));
  }
  InternalWheel wheel{project, file, ""};
  // The hash is looked for only on the line that holds the chosen path, so that the hash of
  // another wheel in the same block is not paired with this file.
  const auto line = lineAround(block, static_cast<size_t>(path.data() - block.data()));
  re2::StringPiece hash;
  if (RE2::PartialMatch(line, kWheelHash.regex(), &hash)) wheel.sha256.assign(hash.data(), hash.size());
  return wheel;
}

// A token for the feed from the machine's managed identity; empty when the
// metadata endpoint gives none, for whatever reason.
std::string managedIdentityStorageToken(const base::Context& ctx, const WheelFeedSettings& settings) {
  std::string url = settings.metadataEndpoint + "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=" +
                    base::url::queryEscape(kStorageResource);
  // An id of another shape is left out without an error, and the request then names no particular
  // identity.
  if (kClientId.matches(settings.clientId)) url += "&client_id=" + base::url::queryEscape(settings.clientId);
  // Link-local: never through a proxy.
  const base::http::Client client(
      {.timeout = kIdentityDeadline, .maxResponseBody = kIdentityAnswerLimit, .proxy = base::http::Proxy::None});
  // Azure's metadata service rejects requests that lack this header.
  base::http::Request request{.url = url, .headers = {{"Metadata", "true"}}};
  auto answer = client.send(base::Context::withTimeout(ctx, kIdentityDeadline), request);
  if (!answer || answer->status != 200) return "";
  auto decoded = base::json::parse(answer->body);
  if (!decoded || !decoded->is_object()) return "";
  const auto member = decoded->find("access_token");
  if (member == decoded->end() || !member->is_string()) return "";
  return std::string(base::trimSpace(member->get<std::string>()));
}

// A configured token wins, and the metadata endpoint is then not contacted at all.
std::string resolveToken(const base::Context& ctx, const WheelFeedSettings& settings) {
  if (!settings.token.empty()) return settings.token;
  return managedIdentityStorageToken(ctx, settings);
}

// The feed base without trailing "/"; the token may travel only over https
// or to this machine.
base::Result<std::string> feedBase(const WheelFeedSettings& settings) {
  std::string base = settings.feed.empty() ? std::string(kDefaultFeed) : settings.feed;
  while (base.ends_with('/')) base.pop_back();
  // The normalized form serves only for validation and the loopback test; the caller gets base as
  // configured, less its trailing slashes.
  auto normalized = runner::normalizeCoreAPIBaseURL(base);
  const bool https = base::toLowerUnicode(base.substr(0, 8)) == "https://";
  if (!normalized ||
      (!https && !(base::toLowerUnicode(base.substr(0, 7)) == "http://" && runner::hasLoopbackHost(*normalized)))) {
    return base::fail("internal wheel feed must be an https URL");
  }
  return base;
}

// root/wheels, made when missing; a link or anything else there is refused.
base::Result<base::UniqueFd> openWheelDirectory(const std::string& root) {
  const std::string dir = base::filepath::join({root, "wheels"});
  return base::wrap("internal wheel directory is unavailable", [&]() -> base::Result<base::UniqueFd> {
    // Creating first and accepting EEXIST leaves no gap between a check and the creation. made
    // records whether the directory is ours to set a mode on.
    const bool made = ::mkdir(dir.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return base::fail(base::pathError("mkdir", dir, errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return base::fail(base::pathError("lstat", dir, errno));
    if (S_ISLNK(st.st_mode)) return base::fail(dir + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return base::fail(dir + " is not a directory");
    // O_NOFOLLOW and O_DIRECTORY repeat the lstat tests at the moment of opening, in case the
    // entry was replaced in between.
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::fail(base::pathError("open", dir, errno));
    // mkdir's mode is cut by the umask: under 077 the new directory would be 0700. A directory
    // that was already there keeps its mode.
    if (made && ::fchmod(fd.get(), 0755) != 0) return base::fail(base::pathError("chmod", dir, errno));
    return fd;
  });
}

// The names under wheels/ that the repository tracks; nullopt when Git
// cannot tell.
std::optional<std::set<std::string>> trackedWheels(const base::Context& ctx, const std::string& root) {
  // -z ends names with NUL and turns off Git's quoting, so unusual file names compare equal to the
  // lock's.
  auto listed = repositories::runGit(ctx, root, {"ls-files", "-z", "--", "wheels"});
  if (!listed) return std::nullopt;
  std::set<std::string> names;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    // "wheels/a.whl\0wheels/b.whl" yields a.whl and b.whl: substr(7) drops "wheels/", and the two
    // min calls cope with a final entry that has no NUL.
    const size_t end = std::min(rest.find('\0'), rest.size());
    if (const auto entry = rest.substr(0, end); entry.starts_with("wheels/")) names.emplace(entry.substr(7));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return names;
}

// nullopt stands for a file that cannot be opened or read. It compares unequal to any hash, so
// alreadyPresent then reports the wheel as absent.
std::optional<std::string> fileSha256(int dirfd, const std::string& name) {
  base::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  base::Sha256 sha;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return sha.hexDigest();
}

// A wheel already in place counts only as a non-empty regular file of one
// link that the repository does not carry and that matches the lock's hash.
bool alreadyPresent(int dirfd, const InternalWheel& wheel, const std::optional<std::set<std::string>>& tracked) {
  struct stat st {};
  if (::fstatat(dirfd, wheel.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || st.st_nlink != 1) return false;
  // When Git could not list the directory, no file counts as present and every pinned wheel is
  // fetched again.
  if (!tracked || tracked->contains(wheel.file)) return false;
  return wheel.sha256.empty() || fileSha256(dirfd, wheel.file) == wheel.sha256;
}

// A new ".wheel-XXXXXX" file in the directory, removed again unless kept.
class TemporaryWheel {
 public:
  static base::Result<TemporaryWheel> create(int dirfd) {
    constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = ".wheel-" + TRY(base::randomName(6, kAlphabet));
      // O_EXCL fails on an existing name instead of reusing it; only that case earns another
      // attempt. Mode 0600 keeps the partial file private until keepAs.
      const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return TemporaryWheel(dirfd, std::move(name), base::UniqueFd(fd));
      if (errno != EEXIST) return base::fail(base::pathError("open", name, errno));
    }
    return base::fail(base::pathError("open", ".wheel-*", EEXIST));
  }
  TemporaryWheel(TemporaryWheel&&) = default;
  // Covers the early returns of fetchInternalWheel, so a failed download leaves no partial file
  // behind.
  ~TemporaryWheel() {
    if (!name_.empty()) ::unlinkat(dirfd_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  // Gives the file its final mode and name; nothing is left to remove.
  base::Result<> keepAs(const std::string& file) {
    if (::fchmod(fd_.get(), 0644) != 0) return base::fail(base::pathError("chmod", name_, errno));
    // Closed by hand before the rename, so that an error reported on close still stops the file
    // from getting its final name.
    TRY(fd_.close(name_));
    // Replaces whatever entry has that name in one step, so readers see the old file or the whole
    // new one. A link there is itself replaced, not followed.
    if (::renameat(dirfd_, name_.c_str(), dirfd_, file.c_str()) != 0) {
      return base::fail(base::pathError("rename", name_, errno));
    }
    // An empty name tells the destructor that there is nothing to unlink.
    name_.clear();
    return {};
  }

 private:
  TemporaryWheel(int dirfd, std::string name, base::UniqueFd fd)
      : dirfd_(dirfd), name_(std::move(name)), fd_(std::move(fd)) {}
  // Borrowed: the caller keeps the directory open for as long as this object lives.
  int dirfd_;
  std::string name_;  // empty once renamed
  base::UniqueFd fd_;
};

// What the downloads of one run share. It owns neither the client nor the directory descriptor, so
// both must outlive it.
struct Fetch {
  const base::http::Client& client;
  std::string base;
  std::string token;
  int dirfd;
};

base::Result<> fetchInternalWheel(const base::Context& ctx, const Fetch& fetch, const InternalWheel& wheel) {
  auto temporary = TRY(TemporaryWheel::create(fetch.dirfd));
  base::Sha256 sha;
  std::optional<base::Error> writeFailure;
  base::http::Request request{
      .url = fetch.base + "/" + base::url::pathEscape(wheel.project) + "/" + base::url::pathEscape(wheel.file),
      .headers = {{"x-ms-version", std::string(kStorageVersion)}},
      .bearerToken = fetch.token,
      .bodySink = [&](std::string_view chunk) {
        // A failed write is stored outside the sink, which can only return false to end the
        // transfer.
        if (auto written = base::writeAll(temporary.fd(), chunk); !written) {
          writeFailure = base::wrapped("write " + wheel.file, std::move(written)).error();
          return false;
        }
        sha.update(chunk);
        return true;
      }};
  auto answer = fetch.client.send(ctx, request);
  // Tested before the answer, so that a local disk error is not reported as an unreachable feed.
  if (writeFailure) return base::fail(*writeFailure);
  if (!answer && base::is(answer.error(), base::http::responseTooLarge())) {
    return base::fail(base::sprintf("internal wheel %s exceeds the size bound", wheel.file));
  }
  if (!answer) return base::fail(base::errorf("internal wheel %s is unreachable: %w", wheel.file, answer.error()));
  if (answer->status != 200) {
    return base::fail(
        base::sprintf("internal wheel %s returned HTTP %d from the platform feed", wheel.file, answer->status));
  }
  if (!wheel.sha256.empty() && sha.hexDigest() != wheel.sha256) {
    return base::fail(base::sprintf("internal wheel %s does not match the hash its lock pins", wheel.file));
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose contents never reached the disk.
  if (::fsync(temporary.fd()) != 0) return base::fail(base::pathError("sync", wheel.file, errno));
  return temporary.keepAs(wheel.file);
}

// The lock must be a regular file inside root, as the lock digest requires.
base::Result<std::vector<InternalWheel>> readLockWheels(const std::string& root, const std::string& lockPath) {
  // Links are resolved before the containment test, so a lock that is a link out of the worktree
  // is refused.
  const auto resolved = base::realPath(lockPath);
  if (!resolved || !repositories::insideRoots(*resolved, {root})) {
    return base::fail("internal wheel lock " + lockPath + " is not a file in the worktree");
  }
  const auto text = TRY(base::readRegularFile(*resolved, kLockFileLimit));
  return internalWheelsFromLock(text);
}

}  // namespace

// Sets only the three values read here; the metadata endpoint and the size bound keep their
// defaults.
WheelFeedSettings WheelFeedSettings::fromEnvironment() {
  WheelFeedSettings settings;
  settings.feed = base::trimmedEnvironment("QUARNEL_PYPI_FEED");
  settings.token = base::trimmedEnvironment("QUARNEL_PYPI_TOKEN");
  settings.clientId = base::trimmedEnvironment("QUARNEL_AZURE_CLIENT_ID");
  return settings;
}

base::Result<std::vector<InternalWheel>> internalWheelsFromLock(std::string_view lock) {
  constexpr std::string_view kMarker = "[[package]]";
  std::vector<InternalWheel> wheels;
  std::set<std::string> seen;
  size_t start = 0;
  // The text before the first marker is treated as a block too. "<=" lets a lock that ends in a
  // marker finish with one empty block, as start then equals the size.
  while (start <= lock.size()) {
    const size_t marker = lock.find(kMarker, start);
    const size_t end = marker == std::string_view::npos ? lock.size() : marker;
    auto wheel = TRY(blockWheel(lock.substr(start, end - start)));
    // A file name seen before is dropped, even under another project, and does not count towards
    // the limit.
    if (wheel && seen.insert(wheel->file).second) {
      // Tested before adding, so 64 distinct wheels pass and the 65th fails.
      if (wheels.size() == kMaxInternalWheels) {
        return base::fail(base::sprintf("lock pins more than %d internal wheels", kMaxInternalWheels));
      }
      wheels.push_back(std::move(*wheel));
    }
    if (marker == std::string_view::npos) break;
    start = marker + kMarker.size();
  }
  return wheels;
}

// Lock errors show up even without a token, whereas a bad feed address is reported only once there
// are wheels and a token to send.
base::Result<size_t> materialiseInternalWheels(const base::Context& ctx, const std::string& root,
                                               const std::string& lockPath, const WheelFeedSettings& settings) {
  const auto wheels = TRY(readLockWheels(root, lockPath));
  if (wheels.empty()) return 0;
  const std::string token = resolveToken(ctx, settings);
  if (token.empty()) return 0;
  const std::string base = TRY(feedBase(settings));
  const auto dir = TRY(openWheelDirectory(root));

  // One deadline for the whole loop: each wheel has only the time its predecessors left.
  const auto downloads = base::Context::withTimeout(ctx, kDownloadDeadline);
  // A plain-http feed is this machine's: its token must not reach a proxy.
  const bool https = base::toLowerUnicode(base.substr(0, 8)) == "https://";
  const base::http::Client client({.timeout = kDownloadDeadline,
                                   .maxResponseBody = settings.wheelSizeBound,
                                   .proxy = https ? base::http::Proxy::Environment : base::http::Proxy::None});
  const Fetch fetch{client, base, token, dir.get()};
  const auto tracked = trackedWheels(downloads, root);
  size_t fetched = 0;
  for (const auto& wheel : wheels) {
    if (alreadyPresent(dir.get(), wheel, tracked)) continue;
    auto done = fetchInternalWheel(downloads, fetch, wheel);
    // The first failure ends the run. Wheels already renamed into place stay there, and a later
    // call can pass over them.
    if (!done) return base::fail(done.error());
    ++fetched;
  }
  return fetched;
}

}  // namespace runner::dependencies
