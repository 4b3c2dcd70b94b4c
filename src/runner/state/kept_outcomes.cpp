// What a serve keeps past the process, in a file beside the database: the
// claims, outcomes and deliveries its store refused. The file is only ever
// ours, so anything else found at its name (a link, a FIFO, a directory, a
// file of another user or writable by others, one past its bounds or not
// JSON) is refused before a byte of it is trusted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/files.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "runner/state/connection.h"
#include "runner/state/kept_file_bounds.h"
#include "runner/state/store.h"

namespace runner::state {
namespace {

// A serve keeps a handful of entries at most; anything larger is not ours.
constexpr size_t kMaxKeptBytes = 16 << 20;

// The file's form. Every list is optional, so a file of an older build
// (outcomes alone) still reads, and fields a later build adds are ignored.
struct KeptFile {
  std::vector<runnerprotocol::Assignment> claims;
  std::vector<KeptOutcome> outcomes;
  std::vector<KeptDelivery> deliveries;
  static constexpr auto kFields =
      std::make_tuple(base::json::field("claims", &KeptFile::claims, base::json::OmitEmpty),
                      base::json::field("outcomes", &KeptFile::outcomes),
                      base::json::field("deliveries", &KeptFile::deliveries, base::json::OmitEmpty));
};

base::Result<std::string> readKeptFile(const std::string& path) {
  // No link followed, no wait on a FIFO or device: the serve's start must
  // neither hang nor read another file through this name.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return base::fail("a symbolic link");
    return base::fail(base::pathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  // Another user's entries, or ones anyone could have written, would steer
  // this serve's reports and rows.
  if (st.st_uid != ::geteuid()) {
    return base::fail(base::errorf("owned by uid %d, not this serve's %d", static_cast<int64_t>(st.st_uid),
                                   static_cast<int64_t>(::geteuid())));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::fail(base::errorf("writable by others (mode %s)", std::string(mode)));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxKeptBytes) {
    return base::fail(base::errorf("larger than %d bytes", static_cast<int64_t>(kMaxKeptBytes)));
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("read", path, errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    // It may grow while read.
    if (bytes.size() > kMaxKeptBytes) {
      return base::fail(base::errorf("larger than %d bytes", static_cast<int64_t>(kMaxKeptBytes)));
    }
  }
  if (bytes.empty()) return base::fail("empty");
  return bytes;
}

std::string utcStamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

std::string Store::keptOutcomesPath() const { return state_->file + ".held-outcomes"; }
std::string Store::integrityStallPath() const { return state_->file + ".integrity-stalled"; }

base::Result<> Store::keepOutcomes(const KeptState& kept) const {
  return base::wrap("keep held outcomes", [&]() -> base::Result<> {
    const std::string path = keptOutcomesPath();
    if (kept.empty()) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::pathError("remove", path, errno));
      return {};
    }
    KeptFile file{kept.Claims, kept.Outcomes, kept.Deliveries};
    for (auto& outcome : file.outcomes) outcome.Completion.control_token.clear();
    for (auto& delivery : file.deliveries) {
      if (delivery.Completion) delivery.Completion->control_token.clear();
    }
    const std::string json = TRY(base::json::encode(file));
    return base::atomicPrivateWrite(path, json);
  });
}

base::Result<std::optional<KeptState>> Store::keptOutcomes() const {
  const std::string path = keptOutcomesPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<KeptState>();
  return base::wrap("read held outcomes " + path, [&]() -> base::Result<std::optional<KeptState>> {
    const std::string json = TRY(readKeptFile(path));
    TRY(checkKeptFileBounds(json, kKeptFileBounds));
    auto file = TRY(base::json::decode<KeptFile>(json, base::json::Strictness::Lenient));
    return std::optional<KeptState>(
        KeptState{std::move(file.claims), std::move(file.outcomes), std::move(file.deliveries)});
  });
}

base::Result<std::string> Store::setKeptOutcomesAside() const {
  const std::string path = keptOutcomesPath();
  const std::string stamped = path + ".unreadable-" + utcStamp();
  // RENAME_NOREPLACE: a second unreadable file within the second must not
  // replace the first one set aside; it takes the next free number instead,
  // or the file would stay in its place for every start that second names.
  constexpr int kNames = 1000;
  std::string aside = stamped;
  int err = 0;
  for (int n = 1;; ++n) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    err = errno;
    if (err != EEXIST || n >= kNames) break;
    aside = stamped + "-" + std::to_string(n);
  }
  return base::fail(base::errorf("set aside %s: %s", path, base::pathError("rename", aside, err).text()));
}

}  // namespace runner::state
