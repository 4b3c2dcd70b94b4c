// The executor key: this machine's stable identity towards the control
// plane, kept in <config dir>/executor-id and optionally pinned by
// QUARNEL_EXECUTOR_KEY. A rotation (after a terminal refusal) goes through
// a sibling file, so that a stop between its writes never strands the
// runner: the next start finishes or drops it by comparing with the
// identity row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace runner {

inline constexpr std::string_view kExecutorIdentityFileName = "executor-id";
inline constexpr std::string_view kStagedExecutorIdentityFileName = "executor-id.next";
// Locked (flock) while the identity files are read and written, so that
// processes starting together create one key.
inline constexpr std::string_view kExecutorIdentityLockFileName = "executor-id.lock";
inline constexpr std::string_view kExecutorKeyVariable = "QUARNEL_EXECUTOR_KEY";
// Bound of a pinned key and of a key minted by rotation.
inline constexpr size_t kMaxSuppliedExecutorKeyBytes = 50;
// The largest identity file read, far above any key; a larger file is not an
// identity file.
inline constexpr size_t kMaxIdentityFileBytes = 64 * 1024;

// A random version-4 UUID, 36 lower-case characters in 8-4-4-4-12 form,
// from the kernel's secure random source.
[[nodiscard]] base::Result<std::string> randomUUID();

// The key of the executor-id file in dir, creating the file (dir 0700, file
// 0600, key and a line feed) with the pinned key or a fresh randomUUID when
// missing. Holds executor-id.lock meanwhile (as the rotation steps below
// do), so processes that start together in one folder all get the key the
// first of them created. First removes the temporary files that an interrupted write of
// executor-id or executor-id.next left in dir. The identity files are read
// only as regular files (links followed) of at most kMaxIdentityFileBytes,
// opened without blocking. Errors: "supplied executor identity is invalid"
// (pinned key not a safe opaque identifier of at most 50 bytes), "existing
// executor identity is invalid" (trimmed content not a safe opaque
// identifier, blank included), "supplied executor identity does not match
// retained state", "open <path>: not a regular file", "read <path>: file
// larger than 65536 bytes"; other read, write and remove errors unchanged.
[[nodiscard]] base::Result<std::string> EnsureExecutorKey(const std::string& dir);

// True when QUARNEL_EXECUTOR_KEY, trimmed, is not empty.
bool executorIdentityIsPinned();

// dir/executor-id.
std::string executorIdentityFile(const std::string& dir);

// ---- rotation steps ----
//
// stage, then write the identity row, then commit; on a failed row write,
// discard. A stop after staging leaves the row on the old key (the next
// start discards the sibling); a stop after the row write leaves the sibling
// equal to the row (the next start commits it).

// Writes newKey to executor-id.next when executor-id holds oldKey or is
// missing, and returns true; a file holding another key is left alone and
// gives false.
[[nodiscard]] base::Result<bool> stageExecutorKey(const std::string& dir, std::string_view oldKey,
                                                  std::string_view newKey);
// Replaces executor-id with the staged key, then removes the sibling.
[[nodiscard]] base::Result<> commitExecutorKey(const std::string& dir);
// Removes the sibling; a missing one is no error.
[[nodiscard]] base::Result<> discardStagedExecutorKey(const std::string& dir);

// Settles a rotation that a stop interrupted, given the key read from
// executor-id at start and the identity row's key. A staged key equal to a
// non-empty row key that differs from currentKey is committed and returned
// (never while the key is pinned); any other staged key is discarded and
// currentKey returned. Without a sibling it returns currentKey.
[[nodiscard]] base::Result<std::string> settleExecutorKeyRotation(const std::string& dir,
                                                                  std::string_view currentKey,
                                                                  std::string_view storedKey);

}  // namespace runner
