// Unpacking a sandbox source archive (ZIP) into a fresh, empty workspace.
// The archive is checked against its recorded SHA-256 and size and every
// entry is planned under fixed limits before a byte is written; then
// directories, regular files and symbolic links are created in that order,
// so nothing is ever written through a link the archive made, and no entry
// writes, links or expands outside the workspace or into ".git"/".talvendo"
// (a link followed through the archive's other links included).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace sandboxworkspace {

// The bounds of one unpack. A zero field takes its default; a caller may
// lower a bound, never raise it.
struct Limits {
  int64_t MaxArchiveBytes = 0;   // default 536870912
  int64_t MaxEntries = 0;        // default 2000, directories and skipped entries included
  int64_t MaxExpandedBytes = 0;  // default 1073741824, over all files and symlinks
  int64_t MaxRatio = 0;          // default 100, for entries declaring over 1 MiB
};

inline constexpr int64_t kDefaultMaxArchiveBytes = 536870912;
inline constexpr int64_t kDefaultMaxEntries = 2000;
inline constexpr int64_t kDefaultMaxExpandedBytes = 1073741824;
inline constexpr int64_t kDefaultMaxRatio = 100;

// The limits in force, or the plain error "sandbox archive limits must be
// positive and no larger than defaults".
[[nodiscard]] base::Result<Limits> normalized(Limits limits);

// An entry left out: Reason is "reserved_path", "encrypted" or
// "unsupported_type"; Path is the cleaned name, a name over 256 bytes cut at
// a character boundary and followed by "...".
struct SkippedEntry {
  std::string Path;
  std::string Reason;
};

struct UnpackReport {
  std::string SourceSHA256;  // 64 lower-case hexadecimal digits
  int64_t SourceBytes = 0;   // bytes hashed
  int64_t Files = 0;
  int64_t Directories = 0;
  int64_t Symlinks = 0;
  int64_t BytesWritten = 0;           // into regular files
  std::vector<SkippedEntry> Skipped;  // the first 20, in archive order
  int64_t SkippedCount = 0;
};

// Unpacks the ZIP archive at archivePath, whose SHA-256 was recorded as
// recordedSHA256, into workspace, which must exist and be empty. Every
// refusal is a coded sandboxworkspace::Error (see findError) except the
// plain error of normalized(). A refusal after planning leaves what was
// written in place: the caller removes the whole sandbox.
[[nodiscard]] base::Result<UnpackReport> unpack(const std::string& archivePath, const std::string& recordedSHA256,
                                                const std::string& workspace, Limits limits);

}  // namespace sandboxworkspace
