// A thin layer over the kernel's Landlock calls: the ABI version, a ruleset
// that handles every access right that version knows, rules that grant
// rights beneath an open file, and enforcement on the calling thread. The
// kernel constants newer than the installed headers are defined here.
#pragma once

#include <cstdint>

#include "base/files.h"
#include "base/result.h"

namespace landlockexec {

// File-system rights (the kernel's LANDLOCK_ACCESS_FS_* bits).
namespace fs {
inline constexpr uint64_t kExecute = 1ULL << 0;
inline constexpr uint64_t kWriteFile = 1ULL << 1;
inline constexpr uint64_t kReadFile = 1ULL << 2;
inline constexpr uint64_t kReadDir = 1ULL << 3;
inline constexpr uint64_t kRemoveDir = 1ULL << 4;
inline constexpr uint64_t kRemoveFile = 1ULL << 5;
inline constexpr uint64_t kMakeChar = 1ULL << 6;
inline constexpr uint64_t kMakeDir = 1ULL << 7;
inline constexpr uint64_t kMakeReg = 1ULL << 8;
inline constexpr uint64_t kMakeSock = 1ULL << 9;
inline constexpr uint64_t kMakeFifo = 1ULL << 10;
inline constexpr uint64_t kMakeBlock = 1ULL << 11;
inline constexpr uint64_t kMakeSym = 1ULL << 12;
inline constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
inline constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
inline constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5

// The rights that make sense on a file that is not a directory.
inline constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
inline constexpr uint64_t kRead = kReadFile | kReadDir;
inline constexpr uint64_t kReadExecute = kRead | kExecute;
// Everything but device nodes: read, write, execute, make, remove, move.
inline constexpr uint64_t kReadWrite = kReadExecute | kWriteFile | kTruncate | kRemoveDir | kRemoveFile | kMakeDir |
                                       kMakeReg | kMakeSock | kMakeFifo | kMakeSym | kRefer;
}  // namespace fs

// The oldest ABI this program confines with: before 3 truncation is not
// controlled at all, so a confined command could truncate any file.
inline constexpr int kMinimumAbi = 3;
// The first ABIs with TCP rules and with scopes (abstract Unix sockets,
// signals).
inline constexpr int kNetworkAbi = 4;
inline constexpr int kScopeAbi = 6;

// The kernel's Landlock ABI version; 0 when the kernel has no Landlock or
// it is disabled.
int abiVersion();

// Puts the calling process in a Landlock domain of its own that handles no
// access right but scopes signals (and, as every domain, ptrace): from then
// on it may signal only the processes it starts (whose domains nest in
// it), so kill(-1, sig) reaches exactly its descendants, wherever they
// went. Fails rather than leave the scope out: "landlock_create_ruleset:
// <reason>" (EINVAL below ABI 6), "prctl: <reason>",
// "landlock_restrict_self: <reason>".
[[nodiscard]] base::Result<> scopeSignalsToDescendants();

class Ruleset {
 public:
  // A ruleset handling every file-system right of abi; with denyTcp every
  // TCP bind and connect is denied (no port is ever allowed); with
  // scopeAbstractUnix abstract Unix sockets outside the domain cannot be
  // reached. Signals to processes outside the domain are always scoped
  // when abi has scopes. REQUIRES: abi >= kMinimumAbi, and abi >=
  // kNetworkAbi for denyTcp. Errors: "landlock_create_ruleset: <reason>".
  [[nodiscard]] static base::Result<Ruleset> create(int abi, bool denyTcp, bool scopeAbstractUnix);

  // Grants access beneath the file open at fd (O_PATH is enough), limited
  // to what the ruleset handles; a file that is not a directory takes only
  // file rights. Errors: "landlock_add_rule: <reason>".
  [[nodiscard]] base::Result<> allow(int fd, uint64_t access, bool directory);

  // Sets no_new_privs and confines this thread and what it executes.
  // Errors: "prctl: <reason>", "landlock_restrict_self: <reason>".
  [[nodiscard]] base::Result<> enforce();

 private:
  friend base::Result<> scopeSignalsToDescendants();
  Ruleset(base::UniqueFd fd, uint64_t handledFs) : fd_(std::move(fd)), handledFs_(handledFs) {}
  base::UniqueFd fd_;
  uint64_t handledFs_;
};

}  // namespace landlockexec
