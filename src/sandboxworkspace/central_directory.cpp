/*
 * Reads entry names straight from a ZIP file's central directory, with a limit on how many records
 * are visited. findDirectory scans the file's tail for the end record, switches to the ZIP64
 * record when the classic fields are saturated, and raises the declared count to the highest one
 * found in the tail. centralDirectoryEntries checks that span against the file size, gives up
 * early if the count is over the bound, and otherwise walks the records, marking names that a
 * Unicode-path field contradicts. Reads use pread, so the descriptor's offset is neither used nor
 * moved.
 */
#include "sandboxworkspace/central_directory.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/saturating.h"

namespace sandboxworkspace {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr int64_t kEndRecordBytes = 22;
constexpr int64_t kEnd64RecordBytes = 56;
constexpr int64_t kMaxCommentBytes = 65535;
constexpr uint64_t kEntryHeaderBytes = 46;
constexpr uint64_t kUnicodePathTag = 0x7075;

// Decodes a little-endian number of width bytes, highest byte first: 50 4b 05 06 becomes
// 0x06054b50. The caller must make sure that at + width stays inside data. The unsigned char cast
// keeps bytes from 0x80 up from sign-extending into the result.
uint64_t little(const std::string& data, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

base::Result<std::string> readAt(int fd, int64_t offset, int64_t length) {
  std::string out(static_cast<size_t>(length), '\0');
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(length - done), offset + done);
    // End of file counts as a failure too, so a file shorter than the caller claimed cannot keep
    // the loop running.
    if (n <= 0) return base::fail("zip central directory could not be read");
    done += n;
  }
  return out;
}

struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t declaredEntries = 0;
};

// The ZIP64 end record's entry count where a locator stands right before
// the end record at endRecord, else 0.
base::Result<uint64_t> zip64Declared(int fd, int64_t bytes, int64_t endRecord) {
  // The ZIP64 locator is 20 bytes long and sits directly before the end record.
  const int64_t locator = endRecord - 20;
  if (locator < 0) return uint64_t{0};
  std::string loc = TRY(readAt(fd, locator, 20));
  if (little(loc, 0, 4) != kEnd64LocatorSignature) return uint64_t{0};
  const uint64_t end64 = little(loc, 8, 8);
  // Checked while still unsigned: a huge offset would turn negative in the cast to int64_t below.
  if (!base::spanWithin(end64, kEnd64RecordBytes, static_cast<uint64_t>(bytes))) return uint64_t{0};
  std::string rec = TRY(readAt(fd, static_cast<int64_t>(end64), kEnd64RecordBytes));
  if (little(rec, 0, 4) != kEnd64Signature) return uint64_t{0};
  // The record holds two counts, the entries on this disk and the total; the larger one is used in
  // case they differ.
  return std::max(little(rec, 24, 8), little(rec, 32, 8));
}

// The most entries any end record of the tail declares. Another reader may
// take another end record than ours (the first it meets, or the ZIP64 one
// wherever a locator precedes it), so each of them is held to the bound.
base::Result<uint64_t> mostDeclared(int fd, int64_t bytes, const std::string& tail, int64_t tailStart) {
  uint64_t most = 0;
  // Each byte position is tried, including those inside a comment, and the comment length is not
  // checked here. A signature that findDirectory would skip therefore still adds its count.
  for (size_t pos = 0; pos + kEndRecordBytes <= tail.size(); ++pos) {
    if (little(tail, pos, 4) != kEndSignature) continue;
    most = std::max({most, little(tail, pos + 8, 2), little(tail, pos + 10, 2),
                     TRY(zip64Declared(fd, bytes, tailStart + static_cast<int64_t>(pos)))});
  }
  return most;
}

base::Result<Directory> findDirectory(int fd, int64_t bytes) {
  auto invalid = [] { return base::fail("zip end record is missing"); };
  if (bytes < kEndRecordBytes) return invalid();
  // The comment length is a 16-bit field, so the end record starts within the last 22 + 65535 =
  // 65557 bytes.
  int64_t tailStart = std::max<int64_t>(0, bytes - kEndRecordBytes - kMaxCommentBytes);
  std::string tail = TRY(readAt(fd, tailStart, bytes - tailStart));
  for (int64_t at = static_cast<int64_t>(tail.size()) - kEndRecordBytes; at >= 0; --at) {
    auto pos = static_cast<size_t>(at);
    if (little(tail, pos, 4) != kEndSignature) continue;
    // A real end record's comment runs exactly to the end of the file. In a 100-byte tail, a
    // record at 68 with a 10-byte comment fits, as 68 + 22 + 10 = 100; signature bytes that occur
    // by chance rarely do.
    if (static_cast<int64_t>(pos + kEndRecordBytes + little(tail, pos + 20, 2)) != static_cast<int64_t>(tail.size())) {
      continue;
    }
    Directory dir{little(tail, pos + 16, 4), little(tail, pos + 12, 4), little(tail, pos + 10, 2)};
    // All bits set in any of these fields means the real value is kept in the ZIP64 record, so the
    // classic values can be used only when none is saturated.
    if (dir.offset != 0xFFFFFFFF && dir.size != 0xFFFFFFFF && dir.declaredEntries != 0xFFFF) {
      dir.declaredEntries = std::max(dir.declaredEntries, TRY(mostDeclared(fd, bytes, tail, tailStart)));
      return dir;
    }
    int64_t locator = tailStart + at - 20;
    if (locator < 0) return invalid();
    std::string loc = TRY(readAt(fd, locator, 20));
    if (little(loc, 0, 4) != kEnd64LocatorSignature) return invalid();
    // The record's offset is any 64-bit number the file holds.
    const uint64_t end64 = little(loc, 8, 8);
    if (!base::spanWithin(end64, kEnd64RecordBytes, static_cast<uint64_t>(bytes))) return invalid();
    std::string rec = TRY(readAt(fd, static_cast<int64_t>(end64), kEnd64RecordBytes));
    if (little(rec, 0, 4) != kEnd64Signature) return invalid();
    // The ZIP64 record keeps the directory's offset at byte 48 and its size at byte 40, each 8
    // bytes wide.
    return Directory{little(rec, 48, 8), little(rec, 40, 8),
                     std::max(little(rec, 32, 8), TRY(mostDeclared(fd, bytes, tail, tailStart)))};
  }
  return invalid();
}

// True when the extra fields carry a Unicode-path field that is not version
// 1 naming exactly `name`.
bool conflictingUnicodePath(const std::string& extra, const std::string& name) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint64_t tag = little(extra, at, 2);
    uint64_t size = little(extra, at + 2, 2);
    if (at + 4 + size > extra.size()) return false;
    if (tag == kUnicodePathTag) {
      // The field's data is one version byte, a four-byte checksum and then the name, hence at + 9
      // and size - 5. For the name "a.txt" a matching field has size 10. The size test comes first
      // so that the version byte is known to exist.
      if (size < 5 || extra[at + 4] != 1) return true;
      if (extra.compare(at + 9, size - 5, name) != 0) return true;
    }
    at += 4 + size;
  }
  return false;
}

}  // namespace

base::Result<CentralDirectory> centralDirectoryEntries(int fd, int64_t bytes, uint64_t maxEntries) {
  Directory dir = TRY(findDirectory(fd, bytes));
  // Once this holds, the offsets computed below stay within the file and fit into int64_t.
  if (!base::spanWithin(dir.offset, dir.size, static_cast<uint64_t>(bytes))) {
    return base::fail("zip central directory lies outside the archive");
  }
  CentralDirectory out;
  if (dir.declaredEntries > maxEntries) {
    out.pastBound = true;
    return out;
  }
  // Record by record, so that a directory of millions of records costs no
  // more than the bound's worth of reading and memory.
  uint64_t at = 0;
  while (at + kEntryHeaderBytes <= dir.size) {
    const std::string header = TRY(readAt(fd, static_cast<int64_t>(dir.offset + at), kEntryHeaderBytes));
    if (little(header, 0, 4) != kEntrySignature) break;
    // Tested only after another record's signature was seen, so a directory with exactly
    // maxEntries records is not past the bound. With a bound of 2, a third record sets the flag
    // and is not stored.
    if (out.entries.size() == maxEntries) {
      out.pastBound = true;
      break;
    }
    const uint64_t name = little(header, 28, 2);
    const uint64_t extra = little(header, 30, 2);
    const uint64_t comment = little(header, 32, 2);
    const uint64_t bodyAt = at + kEntryHeaderBytes;
    if (bodyAt + name > dir.size) break;
    // The name must fit in the directory whole, but extra data is cut at its end. The check above
    // keeps this subtraction from wrapping.
    const uint64_t extraRead = std::min(extra, dir.size - bodyAt - name);
    const std::string body = TRY(readAt(fd, static_cast<int64_t>(dir.offset + bodyAt), name + extraRead));
    RawEntry entry{body.substr(0, name)};
    entry.conflictingUnicodePath = conflictingUnicodePath(body.substr(name), entry.name);
    out.entries.push_back(std::move(entry));
    // Advances by the declared lengths, not by what was read, so a record whose extra data was cut
    // moves past dir.size and ends the loop.
    at = bodyAt + name + extra + comment;
  }
  return out;
}

}  // namespace sandboxworkspace
