/*
 * Checks a ZIP archive against its recorded SHA-256 and expands it into an empty workspace.
 * unpack() drives the work in a fixed order: settle the limits, hash the open descriptor, read the
 * central directory, plan, then write. Planning touches no disk, so a refused name, declared size
 * or path conflict leaves the workspace as it was. Writing goes directories, files, symbolic
 * links, so that no file is written through a link from the archive. One report is filled on the
 * way, and an error during writing returns at once and leaves what was already created in place.
 */
#include "sandboxworkspace/unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "sandboxworkspace/central_directory.h"
#include "sandboxworkspace/digest.h"
#include "sandboxworkspace/entry_names.h"
#include "sandboxworkspace/error.h"
#include "sandboxworkspace/zip_library.h"

namespace sandboxworkspace {
namespace {

// Entries of up to 1 MiB escape the ratio check: short repetitive files compress extremely well
// and cost little to expand.
constexpr int64_t kRatioCheckedAbove = 1048576;
// Bounds the list of skipped entries in the report, not their count.
constexpr size_t kMaxSkippedRecords = 20;
constexpr size_t kMaxSkippedPathBytes = 256;
// In bytes; readSymlinkTarget reads one more so that a longer target shows.
constexpr size_t kMaxSymlinkTarget = 1024;
constexpr size_t kCopyBuffer = 256 * 1024;

enum class Kind { Dir, File, Symlink };

// An entry that passed planning and will be written; skipped ones have no PlannedEntry.
struct PlannedEntry {
  // The entry's position in the archive, which libzip needs to open it once the plan has been
  // sorted by name.
  zip_uint64_t index;
  std::string name;
  Kind kind;
  bool execute;
  // From the archive's own record, so only a claim: writeEntry and readSymlinkTarget refuse data
  // of another length.
  int64_t declaredSize;
};

// zip_discard closes without writing anything back and has no result to check, which suits an
// archive opened read-only.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Drops the result of zip_fclose. Where that result matters, writeEntry releases the pointer and
// closes the entry itself.
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// ---- the archive file ----

struct Verified {
  std::string digest;
  int64_t bytes = 0;
};

base::Error notZip() { return workspaceError("source_not_zip", "sandbox source is not a readable ZIP archive"); }

// Works on the descriptor and not on a path, so the file hashed here is the one read later even if
// the path is replaced meanwhile.
base::Result<Verified> verifyOpenArchive(int fd, std::string_view recorded, int64_t maximum) {
  if (!isSHA256Hex(recorded)) {
    return base::fail(workspaceError("source_digest_invalid", "sandbox source digest is missing or invalid"));
  }
  struct stat st {};
  // Only a regular file has an st_size that the check below can rely on; a pipe or device is
  // refused here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail(workspaceError("source_unavailable", "sandbox source archive is not a regular file"));
  }
  // A maximum outside 1 to the default, zero included, falls back to the default instead of
  // failing.
  int64_t bound = (maximum >= 1 && maximum <= kDefaultMaxArchiveBytes) ? maximum : kDefaultMaxArchiveBytes;
  auto tooLarge = [&] {
    return workspaceError("source_too_large", base::sprintf("sandbox source archive exceeds %d bytes", bound));
  };
  // Spares hashing a file that is already too large; the check after hashing covers one that grows
  // in between.
  if (st.st_size > bound) return base::fail(tooLarge());
  auto unreadable = [] { return workspaceError("source_unavailable", "sandbox source archive could not be read"); };
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::fail(unreadable());
  // The extra byte exposes growth since fstat: with a bound of 100, a file that is now 150 bytes
  // long counts as 101 and is refused as too large, not as a digest mismatch.
  auto hashed = hashFile(fd, bound + 1);
  if (!hashed) return base::fail(unreadable());
  if (hashed->bytes > bound) return base::fail(tooLarge());
  std::string hex = std::move(hashed->sha256);
  if (hex != recorded) {
    return base::fail(
        workspaceError("source_digest_mismatch", "sandbox source archive does not match its recorded SHA-256"));
  }
  return Verified{std::move(hex), hashed->bytes};
}

// Reads the central directory over exactly the verified bytes of fd, so a
// file that changed after hashing is never read past what was checked.
base::Result<ZipArchive> openZip(int fd, int64_t bytes) {
  // The FILE made from this descriptor will close it, so it gets a duplicate and the caller keeps
  // its own. Both share one file offset, so nothing else should read fd while the archive is in
  // use.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::fail(notZip());
  FILE* fp = ::fdopen(copy, "rb");
  if (fp == nullptr) {
    ::close(copy);
    return base::fail(notZip());
  }
  zip_error_t zerr;
  zip_error_init(&zerr);
  // On success the source owns fp and closes it when freed; on failure fp is still ours to close.
  zip_source_t* source = zip_source_filep_create(fp, 0, bytes, &zerr);
  if (source == nullptr) {
    std::fclose(fp);
    zip_error_fini(&zerr);
    return base::fail(notZip());
  }
  // On success the archive owns the source. On failure the source must be freed here, which also
  // closes fp.
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &zerr);
  zip_error_fini(&zerr);
  if (za == nullptr) {
    zip_source_free(source);
    return base::fail(notZip());
  }
  return ZipArchive(za);
}

// ---- planning ----

struct EntryMode {
  // With all four flags false the entry is a plain file without execute permission.
  bool directory = false;
  bool symlink = false;
  bool irregular = false;
  bool execute = false;
};

// The mode the entry records: the Unix mode of its external attributes for
// Unix and macOS creators, else the one its MS-DOS attributes imply.
EntryMode entryMode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  EntryMode mode;
  // Unreadable attributes are no error: the entry then counts as a plain file unless its name
  // marks it as a directory.
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return mode;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    // The Unix mode sits in the upper 16 bits. 0xA1FF0000 gives 0120777, a symbolic link;
    // 0x81ED0000 gives 0100755, an executable regular file.
    mode_t unixMode = attributes >> 16;
    mode_t type = unixMode & S_IFMT;
    mode.directory = type == S_IFDIR;
    mode.symlink = type == S_IFLNK;
    // A type of 0 means the creator recorded permissions alone, and the entry passes as a regular
    // file. Devices, sockets and pipes end up here.
    mode.irregular = type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK;
    // One execute bit, whether for owner, group or others, is enough; writeEntry then gives the
    // file 0755.
    mode.execute = (unixMode & 0111) != 0;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    mode.directory = (attributes & 0x10) != 0;
  }
  return mode;
}

// Cuts between characters so that a long UTF-8 name stays valid; the dots come on top of the 256
// bytes.
std::string skippedPath(const std::string& name) {
  if (name.size() <= kMaxSkippedPathBytes) return name;
  return std::string(base::cutAtCharBoundary(name, kMaxSkippedPathBytes)) + "...";
}

// The count goes on after the list is full: 25 skipped entries give a SkippedCount of 25 and 20
// records.
void skip(UnpackReport& report, const std::string& name, std::string reason) {
  report.SkippedCount++;
  if (report.Skipped.size() < kMaxSkippedRecords) report.Skipped.push_back({skippedPath(name), std::move(reason)});
}

// Judges sizes from the directory before anything is inflated. declaredTotal is the caller's
// running sum over the files and links planned so far.
base::Result<> checkDeclaredSizes(const zip_stat_t& st, const Limits& limits, int64_t& declaredTotal) {
  // Sizes are unsigned 64-bit in the archive; without the clamp a huge one would turn negative and
  // pass the comparisons below.
  auto size = static_cast<int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX));
  auto compressed = static_cast<int64_t>(std::min<zip_uint64_t>(st.comp_size, INT64_MAX));
  auto tooLarge = [&] {
    return workspaceError("archive_too_large", base::sprintf("archive expands past %d bytes", limits.MaxExpandedBytes));
  };
  // Must come before the addition: with both terms at most MaxExpandedBytes, the sum stays within
  // twice the limit.
  if (size > limits.MaxExpandedBytes) return base::fail(tooLarge());
  declaredTotal += size;
  if (declaredTotal > limits.MaxExpandedBytes) return base::fail(tooLarge());
  // The max avoids dividing by a compressed size of 0. Integer division drops the fraction: with a
  // limit of 100, 2097152 bytes from 20000 give 104 and fail, while 2097152 from 20800 give 100
  // and pass.
  if (size > kRatioCheckedAbove && size / std::max<int64_t>(compressed, 1) > limits.MaxRatio) {
    return base::fail(
        workspaceError("archive_ratio_exceeded",
                       base::sprintf("an archive entry exceeds the %d:1 compression ratio", limits.MaxRatio)));
  }
  return {};
}

base::Error tooManyEntries(const Limits& limits) {
  return workspaceError("archive_too_many_entries",
                        base::sprintf("archive has more than %d entries", limits.MaxEntries));
}

// Covers all records, including those planEntries will skip; exactly MaxEntries still passes.
base::Result<> checkEntryCount(int64_t count, const Limits& limits) {
  if (count <= limits.MaxEntries) return {};
  return base::fail(tooManyEntries(limits));
}

base::Result<CleanedName> cleanRawName(const RawEntry& raw) {
  // The flag refuses the entry before its name is even looked at, so no choice between differing
  // names is made.
  if (raw.conflictingUnicodePath) return base::fail(unsafePathError());
  return cleanEntryName(raw.name);
}

// The reader refuses some directories for their names alone (a UTF-8 flag
// on bytes that are not UTF-8): those are unsafe paths, not broken archives.
base::Error unreadableArchive(const std::vector<RawEntry>& rawEntries, const Limits& limits) {
  // Count first, then names in archive order, as planEntries does, so the caller sees the same
  // kind of error whether or not the reader could open the archive.
  if (auto counted = checkEntryCount(static_cast<int64_t>(rawEntries.size()), limits); !counted) {
    return counted.error();
  }
  for (const auto& raw : rawEntries) {
    if (auto cleaned = cleanRawName(raw); !cleaned) return cleaned.error();
  }
  return notZip();
}

// Turns the directory into a list of distinct cleaned names, sorted by name. An unsafe name,
// duplicate, conflict or size breach fails the whole archive, whereas reserved, encrypted and
// special entries are merely skipped and take no part in the later checks.
base::Result<std::vector<PlannedEntry>> planEntries(zip_t* za, const std::vector<RawEntry>& rawEntries,
                                                    const Limits& limits, UnpackReport& report) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  TRY(checkEntryCount(count, limits));
  std::vector<PlannedEntry> plan;
  std::set<std::string> planned;
  int64_t declaredTotal = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW asks for the name without character set conversion, as the comparison with
    // the raw record below needs.
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0 || st.name == nullptr) {
      return base::fail(notZip());
    }
    // The rules judge the recorded bytes; the reader's copy only confirms
    // that both walked the same directory (it shows a NUL as a space).
    if (index >= rawEntries.size()) return base::fail(notZip());
    auto cleaned = TRY(cleanRawName(rawEntries[index]));
    std::string shown = rawEntries[index].name;
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    if (shown != st.name) return base::fail(notZip());
    // Comes after cleanRawName, so a name that is both unsafe and reserved fails the archive and
    // is not just skipped.
    if (reservedPath(cleaned.name)) {
      skip(report, cleaned.name, "reserved_path");
      continue;
    }
    // encryption_method holds a value only when its bit in valid is set.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      skip(report, cleaned.name, "encrypted");
      continue;
    }
    EntryMode mode = entryMode(za, index);
    Kind kind = Kind::File;
    // Either sign of a directory is enough, and it wins over a link or special type in the mode.
    if (cleaned.directory || mode.directory) {
      kind = Kind::Dir;
    } else if (mode.symlink) {
      kind = Kind::Symlink;
    } else if (mode.irregular) {
      skip(report, cleaned.name, "unsupported_type");
      continue;
    }
    // Compares cleaned names, so two spellings that clean to the same path collide. Two directory
    // records for one path are refused as well.
    if (!planned.insert(cleaned.name).second) {
      return base::fail(workspaceError("archive_duplicate_entry", "archive names one path more than once"));
    }
    // Directories carry no data to write, so they count towards neither the total nor the ratio.
    if (kind != Kind::Dir) TRY(checkDeclaredSizes(st, limits, declaredTotal));
    plan.push_back(
        {index, cleaned.name, kind, mode.execute, static_cast<int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX))});
  }
  std::set<std::string> ancestors;
  for (const auto& entry : plan) {
    // Collects each proper parent: "a/b/c" adds "a/b", then "a". The test slash > 0 keeps slash -
    // 1 from wrapping around to npos, which would search from the end again.
    for (size_t slash = entry.name.rfind('/'); slash != std::string::npos && slash > 0;
         slash = entry.name.rfind('/', slash - 1)) {
      ancestors.insert(entry.name.substr(0, slash));
    }
  }
  for (const auto& entry : plan) {
    // A file or link that is also a parent, such as "a" beside "a/b", is refused in either archive
    // order. Therefore no planned entry lies below a planned link, which the order of writing
    // relies on.
    if (entry.kind != Kind::Dir && ancestors.contains(entry.name)) {
      return base::fail(
          workspaceError("archive_path_conflict", "archive uses one path as both a file and a directory"));
    }
  }
  // Names are unique by now, so the order of writing, and with it the first error met, no longer
  // depends on the archive's order.
  std::sort(plan.begin(), plan.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return plan;
}

// ---- writing ----

base::Error directoryFailed() {
  return workspaceError("archive_write_failed", "archive directory could not be created");
}

// Returns the resolved path of an existing directory. ensureRealParent later compares real paths
// with text built on this root, so a link left in it would make each such comparison fail.
base::Result<std::string> emptyDirectory(const std::string& workspace) {
  auto absolute = base::filepath::abs(workspace);
  if (!absolute) return base::fail(workspaceError("workspace_invalid", "sandbox workspace is invalid"));
  auto unavailable = [] { return workspaceError("workspace_invalid", "sandbox workspace is unavailable"); };
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolute->c_str(), nullptr), &std::free);
  if (!resolved) return base::fail(unavailable());
  std::unique_ptr<DIR, DirCloser> dir(::opendir(resolved.get()));
  if (!dir) return base::fail(unavailable());
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart after the loop.
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return base::fail(workspaceError("workspace_not_empty", "sandbox workspace must start empty"));
  }
  if (errno != 0) return base::fail(unavailable());
  return std::string(resolved.get());
}

// Creates every missing directory of relative below root, mode 0755, one
// element at a time and never through a symbolic link.
base::Result<> makeDirectories(const std::string& root, std::string_view relative) {
  // Holds the directory reached so far. Each step is taken relative to this descriptor, so path
  // elements already passed are not looked up again.
  base::UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return base::fail(directoryFailed());
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string element(relative.substr(start, slash - start));
    start = slash + 1;
    // "." is what ensureRealParent passes for an entry directly in the workspace; nothing is
    // created then. ".." is not filtered, so callers must pass paths without it.
    if (element.empty() || element == ".") continue;
    // EEXIST may mean a directory, a file or a link; the openat below accepts only a real
    // directory.
    if (::mkdirat(current.get(), element.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(directoryFailed());
    int next = ::openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::fail(directoryFailed());
    current.reset(next);
  }
  return {};
}

// Creates the parent of path and proves that it is where its text says. For workspace "/w" and
// path "/w/a/b.txt" it makes "/w/a" and then requires realpath to give exactly "/w/a".
base::Result<> ensureRealParent(const std::string& workspace, const std::string& path) {
  std::string parent = base::filepath::dir(path);
  auto relative = base::filepath::rel(workspace, parent);
  // Tests for "../" with its slash, so a directory whose name merely begins with two dots is not
  // mistaken for a way out.
  if (!relative || *relative == ".." || relative->starts_with("../")) return base::fail(unsafePathError());
  TRY(makeDirectories(workspace, *relative));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(parent.c_str(), nullptr), &std::free);
  if (!resolved || parent != resolved.get()) return base::fail(unsafePathError());
  return {};
}

// Inflates one file and returns its size. allowed is what remains of the expansion limit; the
// actual bytes are counted against it, not just the declared ones.
base::Result<int64_t> writeEntry(zip_t* za, const std::string& workspace, const PlannedEntry& entry, int64_t allowed) {
  std::string target = base::filepath::join({workspace, entry.name});
  TRY(ensureRealParent(workspace, target));
  mode_t mode = entry.execute ? 0755 : 0644;
  // O_EXCL refuses a path that already exists, a symbolic link included, so nothing is overwritten
  // or followed.
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return base::fail(workspaceError("archive_write_failed", "archive file could not be created"));
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, entry.index, 0));
  if (!in) return base::fail(workspaceError("archive_entry_invalid", "archive entry could not be read"));
  int64_t bound = std::min(entry.declaredSize, allowed);
  std::vector<char> buffer(kCopyBuffer);
  int64_t copied = 0;
  bool failed = false;
  // Reads up to one byte past the bound to expose excess data: with a bound of 10 and 12 bytes of
  // data, copied reaches 11 and the loop ends. For intact data the extra read returns 0, which
  // also takes the reader to the end, where it checks the CRC.
  while (copied <= bound) {
    auto want = static_cast<zip_uint64_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), bound + 1 - copied));
    zip_int64_t n = zip_fread(in.get(), buffer.data(), want);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    // write may take only part of the buffer, so the rest is offered again from done onwards.
    for (zip_int64_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = true;
        break;
      }
      done += w;
    }
    if (failed) break;
    copied += n;
  }
  // The mode given to open is reduced by the process umask; fchmod sets it exactly. A failure is
  // reported only after both streams are closed and the data has been judged.
  bool modeSet = ::fchmod(out.get(), mode) == 0;
  // release() keeps the smart pointer from closing the entry a second time, and the result is
  // needed because an error may surface only on closing.
  if (zip_fclose(in.release()) != 0) failed = true;
  // A delayed write error can appear as late as close, so its result counts as well.
  if (!out.close()) failed = true;
  // Tested first, so excess data is reported as too large and not as a failed integrity check.
  if (copied > bound) {
    return base::fail(workspaceError("archive_too_large", "archive entry inflates past its declared size"));
  }
  // The reader checks the CRC but not every method checks the length: data
  // short of the declared size is as broken as a bad CRC.
  if (failed || copied != entry.declaredSize) {
    return base::fail(workspaceError("archive_entry_invalid", "archive entry failed its integrity check"));
  }
  if (!modeSet) return base::fail(workspaceError("archive_write_failed", "archive file mode could not be set"));
  return copied;
}

base::Error symlinkEscape() {
  return workspaceError("archive_symlink_escape", "archive symlink points outside the workspace");
}

base::Error symlinkInvalid() { return workspaceError("archive_symlink_invalid", "archive symlink target is invalid"); }

// The target of a link entry, refused when it is unreadable, empty, too
// long, or leaves the workspace (or enters a reserved path) by its own text.
base::Result<std::string> readSymlinkTarget(zip_t* za, const PlannedEntry& entry) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, entry.index, 0));
  if (!in) return base::fail(workspaceError("archive_entry_invalid", "archive symlink could not be read"));
  // One byte more than allowed, so a target of 2000 bytes reads as 1025 and is refused below
  // instead of being silently cut to 1024.
  std::string target(kMaxSymlinkTarget + 1, '\0');
  size_t read = 0;
  bool failed = false;
  while (read < target.size()) {
    zip_int64_t n = zip_fread(in.get(), target.data() + read, target.size() - read);
    if (n < 0) failed = true;
    if (n <= 0) break;
    read += static_cast<size_t>(n);
  }
  in.reset();
  target.resize(read);
  // Rejecting the empty target here is also what permits target.front() below.
  if (failed || target.empty() || target.size() > kMaxSymlinkTarget ||
      static_cast<int64_t>(target.size()) != entry.declaredSize) {
    return base::fail(symlinkInvalid());
  }
  if (!base::utf8::valid(target) || target.find('\0') != std::string::npos || target.find('\\') != std::string::npos ||
      target.front() == '/') {
    return base::fail(symlinkEscape());
  }
  // Resolves the text from the link's own directory. For "a/b/link", the target "../../x" gives
  // "x" and passes, while "../../../x" gives "../x" and is refused. Other links on the way are not
  // considered here; LinkTree does that.
  std::string resolved = base::slashpath::clean(base::slashpath::clean(base::filepath::dir(entry.name)) + "/" + target);
  if (resolved == ".." || resolved.starts_with("../") || reservedPath(resolved)) return base::fail(symlinkEscape());
  return target;
}

// The elements of a slash-separated path, empty ones included.
std::vector<std::string_view> linkElements(std::string_view path) {
  // The views point into path, which must outlive them. "a//b" gives "a", "" and "b"; an empty
  // path gives one empty element.
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The workspace as the archive leaves it, for following its links as the
// kernel will: a link's own text can stay inside while the links it passes
// through lead out ("d/s1 -> .." and "d/s2 -> s1/../x"). Each link is
// followed once to where it ends; a link met again while it is being
// followed is a loop, which the kernel refuses to follow, so it leads
// nowhere. Paths below what the archive makes are followed as directories
// that may appear later; each element walked there is kept once, linked to
// the one before, so where a link ends is a few numbers however long its
// path, and the work and memory grow with the targets' elements alone.
class LinkTree {
 public:
  // follow() also reports a reserved end as Outside. writeSymlinks accepts Inside and Loops and
  // refuses the other two.
  enum class Lead { Inside, Outside, Loops, TooDeep };

  // Adds a node for each planned entry and for parents the archive only implies. Skipped entries
  // have none, so a link to one is walked as a path that may appear later.
  explicit LinkTree(const std::vector<PlannedEntry>& plan) {
    nodes_.push_back(Node{});
    for (const auto& entry : plan) {
      size_t at = kRoot;
      for (std::string_view element : linkElements(entry.name)) at = child(at, element);
    }
  }

  // REQUIRES: name is an entry of the plan.
  void setTarget(const std::string& name, const std::string& target) { nodes_[find(name)].target = &target; }

  // Where the link at name leads, every link on the way followed.
  // REQUIRES: name was given to setTarget.
  Lead follow(const std::string& name) {
    const size_t at = find(name);
    const Lead lead = resolve(at);
    if (lead != Lead::Inside) return lead;
    const Position& end = nodes_[at].end;
    // The flag belongs to the last element reached: the one below the archive's own paths if there
    // is one, else the node itself.
    const bool reserved = end.beyond != kNone ? beyond_[end.beyond].reserved : nodes_[end.node].reserved;
    return reserved ? Lead::Outside : Lead::Inside;
  }

 private:
  static constexpr size_t kRoot = 0;
  // Far deeper than the 64 elements a name may have; bounds the work a
  // chain of links can cause.
  static constexpr size_t kMaxDepth = 256;

  // Can share the value 0 with a real index because beyond_ starts with an unused element.
  static constexpr size_t kNone = 0;

  // An element below what the archive makes.
  struct Beyond {
    size_t parent = kNone;  // the element before it, kNone below a node
    bool reserved = false;  // the path to here holds a reserved element
  };

  // A place in the walk: the deepest planned path reached, then a chain of elements below it that
  // the archive does not make.
  struct Position {
    size_t node = kRoot;
    size_t beyond = kNone;  // the last element below node, an index of beyond_
    // Elements below the workspace root, node and beyond together; 0 only at the root itself.
    size_t depth = 0;
  };

  struct Node {
    // std::less<> allows lookup by string_view without building a string.
    std::map<std::string, size_t, std::less<>> children;
    size_t parent = kRoot;
    size_t depth = 0;
    bool reserved = false;                // the path to here holds a reserved element
    // Borrowed from the links list in writeSymlinks, which must stay unchanged while the tree is
    // in use.
    const std::string* target = nullptr;  // set for a link
    // Outside and TooDeep are not recorded: the link stays Following and would report a loop if
    // asked again, so the caller must stop at the first of them.
    enum class State { Unvisited, Following, Inside, Loops } state = State::Unvisited;
    // Valid only in state Inside.
    Position end;  // where a link that stays inside ends
  };

  // REQUIRES: name is an entry of the plan.
  size_t find(std::string_view name) const {
    size_t at = kRoot;
    for (std::string_view element : linkElements(name)) at = nodes_[at].children.find(element)->second;
    return at;
  }

  size_t child(size_t parent, std::string_view element) {
    if (auto found = nodes_[parent].children.find(element); found != nodes_[parent].children.end()) {
      return found->second;
    }
    // Nodes refer to each other by index because push_back may move them, which would break
    // pointers.
    const size_t index = nodes_.size();
    nodes_.push_back(Node{.parent = parent,
                          .depth = nodes_[parent].depth + 1,
                          .reserved = nodes_[parent].reserved || reservedPath(element)});
    nodes_[parent].children.emplace(std::string(element), index);
    return index;
  }

  // Follows the link at index from its directory, once.
  Lead resolve(size_t index) {
    using State = Node::State;
    // Gives a link already followed its earlier result, so links sharing a chain do not walk it
    // again.
    switch (nodes_[index].state) {
      case State::Inside: return Lead::Inside;
      case State::Following:
      case State::Loops: return Lead::Loops;
      case State::Unvisited: break;
    }
    nodes_[index].state = State::Following;
    const size_t directory = nodes_[index].parent;
    // A relative target counts from the directory that holds the link, not from the link itself.
    Position at{directory, kNone, nodes_[directory].depth};
    for (std::string_view element : linkElements(*nodes_[index].target)) {
      if (element.empty() || element == ".") continue;
      if (element == "..") {
        // A ".." at the workspace root would step out of it, even if later elements led back in.
        if (at.depth == 0) return Lead::Outside;
        --at.depth;
        // Steps back through the elements below the node first and moves to the node's parent only
        // when none are left.
        if (at.beyond != kNone) {
          at.beyond = beyond_[at.beyond].parent;
        } else {
          at.node = nodes_[at.node].parent;
        }
        continue;
      }
      // A link may build on the end of another, so a chain of short targets can still grow deep;
      // checking each element stops that growth.
      if (++at.depth > kMaxDepth) return Lead::TooDeep;
      // Below the archive's own paths there are no nodes to look up, so the walk only records
      // elements until ".." brings it back.
      if (at.beyond == kNone) {
        if (auto found = nodes_[at.node].children.find(element); found != nodes_[at.node].children.end()) {
          const size_t next = found->second;
          if (nodes_[next].target == nullptr) {
            at.node = next;
            continue;
          }
          const Lead lead = resolve(next);
          if (lead != Lead::Inside) {
            // A link that passes through a loop cannot be followed either, so it shares the
            // result.
            if (lead == Lead::Loops) nodes_[index].state = State::Loops;
            return lead;
          }
          // Continues from where the link ends, not from its name. With "d/s1 -> ..", s1 ends at
          // the root with depth 0; in "d/s2 -> s1/../x" the next ".." then meets depth 0 and gives
          // Outside.
          at = nodes_[next].end;
          continue;
        }
      }
      const bool reserved =
          (at.beyond != kNone ? beyond_[at.beyond].reserved : nodes_[at.node].reserved) || reservedPath(element);
      // Elements are only ever appended: the stored end of another link may still refer to an
      // older one by index.
      beyond_.push_back(Beyond{at.beyond, reserved});
      at.beyond = beyond_.size() - 1;
    }
    nodes_[index].state = State::Inside;
    nodes_[index].end = at;
    return Lead::Inside;
  }

  std::vector<Node> nodes_;
  std::vector<Beyond> beyond_ = {Beyond{}};  // index kNone unused
};

// Reads and checks every link before creating any: none may lead outside
// the workspace or into a reserved path, through other links included.
base::Result<int64_t> writeSymlinks(zip_t* za, const std::string& workspace, const std::vector<PlannedEntry>& plan) {
  std::vector<std::pair<const PlannedEntry*, std::string>> links;
  // The list is complete before the tree takes pointers to its strings; growing it later could
  // move them.
  for (const auto& entry : plan) {
    if (entry.kind == Kind::Symlink) links.emplace_back(&entry, TRY(readSymlinkTarget(za, entry)));
  }
  LinkTree tree(plan);
  for (const auto& [entry, target] : links) tree.setTarget(entry->name, target);
  for (const auto& [entry, target] : links) {
    // A loop is created as it stands, since following it reaches nothing.
    switch (tree.follow(entry->name)) {
      case LinkTree::Lead::Inside:
      case LinkTree::Lead::Loops: break;
      case LinkTree::Lead::Outside: return base::fail(symlinkEscape());
      case LinkTree::Lead::TooDeep: return base::fail(symlinkInvalid());
    }
  }
  // Planning refused entries below a link, so each parent here is a real directory and the order
  // among links does not matter.
  for (const auto& [entry, target] : links) {
    std::string link = base::filepath::join({workspace, entry->name});
    TRY(ensureRealParent(workspace, link));
    // Writes the checked text unchanged; the target need not exist. An existing path at link makes
    // the call fail.
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      return base::fail(workspaceError("archive_write_failed", "archive symlink could not be created"));
    }
  }
  return static_cast<int64_t>(links.size());
}

}  // namespace

// Zero selects the default, and other values may only tighten it; negative ones and those above
// the default fail.
base::Result<Limits> normalized(Limits limits) {
  struct Field {
    // Points into the by-value parameter, so the loop edits the copy that is returned and not the
    // caller's limits.
    int64_t* value;
    int64_t fallback;
  };
  const std::array<Field, 4> fields{{{&limits.MaxArchiveBytes, kDefaultMaxArchiveBytes},
                                     {&limits.MaxEntries, kDefaultMaxEntries},
                                     {&limits.MaxExpandedBytes, kDefaultMaxExpandedBytes},
                                     {&limits.MaxRatio, kDefaultMaxRatio}}};
  for (const auto& field : fields) {
    if (*field.value == 0) *field.value = field.fallback;
    if (*field.value < 1 || *field.value > field.fallback) {
      return base::fail("sandbox archive limits must be positive and no larger than defaults");
    }
  }
  return limits;
}

base::Result<UnpackReport> unpack(const std::string& archivePath, const std::string& recordedSHA256,
                                  const std::string& workspace, Limits requested) {
  Limits limits = TRY(normalized(requested));
  // Checked before the archive is opened, so an unusable workspace costs no hashing.
  std::string root = TRY(emptyDirectory(workspace));
  base::UniqueFd archive(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive) return base::fail(workspaceError("source_unavailable", "sandbox source archive is unavailable"));
  Verified verified = TRY(verifyOpenArchive(archive.get(), recordedSHA256, limits.MaxArchiveBytes));
  // Has to succeed before openZip makes the first libzip call.
  TRY(loadZipLibrary());
  // Counted before the reader builds its own table of every record.
  auto directory = centralDirectoryEntries(archive.get(), verified.bytes, static_cast<uint64_t>(limits.MaxEntries));
  if (!directory) return base::fail(notZip());
  if (directory->pastBound) return base::fail(tooManyEntries(limits));
  const std::vector<RawEntry>& rawEntries = directory->entries;
  auto zip = openZip(archive.get(), verified.bytes);
  // The raw records can still name a more exact cause than a broken archive.
  if (!zip) return base::fail(unreadableArchive(rawEntries, limits));
  UnpackReport report;
  report.SourceSHA256 = verified.digest;
  report.SourceBytes = verified.bytes;
  auto plan = TRY(planEntries(zip->get(), rawEntries, limits, report));
  for (const auto& entry : plan) {
    if (entry.kind != Kind::Dir) continue;
    TRY(makeDirectories(root, entry.name));
    // Counts directory entries of the plan, not parents created because a file needed them.
    report.Directories++;
  }
  for (const auto& entry : plan) {
    if (entry.kind != Kind::File) continue;
    // The budget shrinks with the bytes really written: with a limit of 100 and 60 written, the
    // next file may take 40.
    report.BytesWritten += TRY(writeEntry(zip->get(), root, entry, limits.MaxExpandedBytes - report.BytesWritten));
    report.Files++;
  }
  report.Symlinks = TRY(writeSymlinks(zip->get(), root, plan));
  return report;
}

}  // namespace sandboxworkspace
