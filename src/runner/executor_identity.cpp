#include "runner/executor_identity.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/random.h"
#include "logging/logger.h"
#include "runnerprotocol/patterns.h"
#include "runnerprotocol/text.h"

namespace runner {

namespace {

std::string stagedIdentityFile(const std::string& dir) {
  return base::filepath::join({dir, kStagedExecutorIdentityFileName});
}

std::string pinnedExecutorKey() {
  const char* value = std::getenv(std::string(kExecutorKeyVariable).c_str());
  return std::string(runnerprotocol::trimSpace(value ? value : ""));
}

bool isSafeOpaqueIdentifier(const std::string& text) {
  return runnerprotocol::kSafeOpaqueIdentifierPattern.matches(text);
}

// The trimmed content of path; nullopt when it is missing.
base::Result<std::optional<std::string>> readKeyFile(const std::string& path) {
  auto content = base::readRegularFile(path, kMaxIdentityFileBytes);
  if (!content) {
    if (base::isNotExist(content.error())) return std::nullopt;
    return base::fail(content.error());
  }
  return std::string(runnerprotocol::trimSpace(*content));
}

base::Result<> writeKeyFile(const std::string& dir, const std::string& path, std::string_view key) {
  TRY(base::makePrivateDir(dir));
  return base::atomicPrivateWrite(path, std::string(key) + "\n");
}

// Held over each read-then-write of the identity files: serves that start
// together in a fresh configuration folder would each mint a key, and one's
// clean-up of interrupted writes would remove another's file before its
// rename. Released when closed; a process that dies releases it too.
class IdentityLock {
 public:
  static base::Result<IdentityLock> acquire(const std::string& dir) {
    return IdentityLock(TRY(base::lockFile(base::filepath::join({dir, kExecutorIdentityLockFileName}))));
  }

 private:
  explicit IdentityLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace

base::Result<std::string> randomUUID() {
  std::array<uint8_t, 16> bytes{};
  TRY(base::fillRandom(bytes));
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

bool executorIdentityIsPinned() { return !pinnedExecutorKey().empty(); }

std::string executorIdentityFile(const std::string& dir) {
  return base::filepath::join({dir, kExecutorIdentityFileName});
}

base::Result<std::string> EnsureExecutorKey(const std::string& dir) {
  const std::string pinned = pinnedExecutorKey();
  if (!pinned.empty() && (pinned.size() > kMaxSuppliedExecutorKeyBytes || !isSafeOpaqueIdentifier(pinned))) {
    return base::fail("supplied executor identity is invalid");
  }

  const std::string path = executorIdentityFile(dir);
  const auto lock = TRY(IdentityLock::acquire(dir));
  // What a write stopped before its rename left behind holds a key that
  // never took effect; under the lock no other write is under way.
  TRY(base::removeInterruptedWrites(path));
  TRY(base::removeInterruptedWrites(stagedIdentityFile(dir)));
  auto existing = TRY(readKeyFile(path));
  if (!existing) {
    std::string key = pinned.empty() ? TRY(randomUUID()) : pinned;
    TRY(writeKeyFile(dir, path, key));
    return key;
  }
  if (!isSafeOpaqueIdentifier(*existing)) {
    return base::fail("existing executor identity is invalid");
  }
  if (!pinned.empty() && pinned != *existing) {
    return base::fail("supplied executor identity does not match retained state");
  }
  return *existing;
}

base::Result<bool> stageExecutorKey(const std::string& dir, std::string_view oldKey, std::string_view newKey) {
  // A file deleted meanwhile gets the new key too: left missing, the next
  // start would mint a key the row does not hold.
  const auto lock = TRY(IdentityLock::acquire(dir));
  auto current = TRY(readKeyFile(executorIdentityFile(dir)));
  if (current && *current != oldKey) return false;
  TRY(writeKeyFile(dir, stagedIdentityFile(dir), newKey));
  return true;
}

base::Result<> commitExecutorKey(const std::string& dir) {
  const auto lock = TRY(IdentityLock::acquire(dir));
  const std::string staged = stagedIdentityFile(dir);
  auto key = TRY(readKeyFile(staged));
  if (!key) return base::fail(base::pathError("open", staged, ENOENT));
  TRY(writeKeyFile(dir, executorIdentityFile(dir), *key));
  // A stop before this unlink leaves a sibling equal to both file and row,
  // which the next start drops.
  return discardStagedExecutorKey(dir);
}

base::Result<> discardStagedExecutorKey(const std::string& dir) {
  const std::string staged = stagedIdentityFile(dir);
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) return base::fail(base::pathError("remove", staged, errno));
  return {};
}

base::Result<std::string> settleExecutorKeyRotation(const std::string& dir, std::string_view currentKey,
                                                    std::string_view storedKey) {
  auto staged = TRY(readKeyFile(stagedIdentityFile(dir)));
  if (!staged) return std::string(currentKey);

  // The row took the staged key, the file did not yet: finish the rotation.
  // A pinned key is never rotated, so a sibling beside one is stale.
  if (!executorIdentityIsPinned() && !storedKey.empty() && *staged == storedKey && storedKey != currentKey &&
      isSafeOpaqueIdentifier(*staged)) {
    TRY(commitExecutorKey(dir));
    logging::logf(logging::Level::Info, "runner finished an interrupted executor key rotation");
    return *staged;
  }
  TRY(discardStagedExecutorKey(dir));
  return std::string(currentKey);
}

}  // namespace runner
