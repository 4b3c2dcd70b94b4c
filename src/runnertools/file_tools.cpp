// The workspace file tools: read, write, replace, list and search, each
// bounded by the policy and acting only through handles opened beneath the
// workspace root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/oserror.h"
#include "base/tree.h"
#include "base/utf8.h"
#include "runnerprotocol/canonical.h"
#include "runnertools/executor.h"

namespace runnertools {

namespace {

// Counted in bytes, not characters: 512 ASCII letters pass, but so do only 256 two-byte
// characters.
constexpr size_t kMaxQueryBytes = 512;
// Bounds the text of a match only. Its column still refers to the whole line, so it can lie beyond
// the text returned.
constexpr size_t kMaxMatchTextBytes = 500;
// The smallest line length bound a search uses; a larger per-file limit raises it.
constexpr size_t kSearchLineBuffer = 65536;

// Up to max bytes of fd from its current position; exceeded tells that more
// was there.
struct Bytes {
  std::string data;
  bool exceeded = false;
};
// Reads until end of file or until one chunk would pass max. With max 10, a file of 10 bytes is
// read whole and the next read returns 0, so exceeded stays false; a file of 11 bytes gives the
// first 10 and exceeded is true.
base::Result<Bytes> readUpTo(int fd, size_t max, std::string_view name) {
  Bytes out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any data arrived; that is no failure of the file, so
    // the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("read", name, errno));
    if (n == 0) return out;
    // Cannot wrap around, because data never grows past max. Once room is 0, a single further byte
    // is enough to set exceeded.
    const size_t room = max - out.data.size();
    if (static_cast<size_t>(n) > room) {
      out.data.append(buffer, room);
      out.exceeded = true;
      return out;
    }
    out.data.append(buffer, static_cast<size_t>(n));
  }
}

// Asks the open handle rather than the path, so the status belongs to the object that was opened
// even if the name has since been moved or replaced.
base::Result<struct stat> statOf(const BeneathFile& file) {
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return base::fail(base::pathError("stat", file.relative, errno));
  return st;
}

// The end of a window moved back before a character that continues past it.
size_t characterEnd(std::string_view content, size_t start, size_t end) {
  // A window that reaches the end of the content cuts nothing, so there is no character to move
  // back from.
  if (end >= content.size()) return end;
  // A UTF-8 character has at most four bytes, so a cut one has its lead byte within the last
  // three. The first bound stops at the window's start; end >= back rejects the wrapped result of
  // the unsigned subtraction when end is small.
  for (size_t back = 1; back <= 3 && end - back >= start && end >= back; ++back) {
    const auto lead = static_cast<unsigned char>(content[end - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // ASCII and bytes that are no valid lead keep width 1, so the end stays where it is and the
    // validity check in readFile judges them.
    size_t width = 1;
    if ((lead & 0xE0) == 0xC0)
      width = 2;
    else if ((lead & 0xF0) == 0xE0)
      width = 3;
    else if ((lead & 0xF8) == 0xF0)
      width = 4;
    // The character is cut when it needs more bytes than lie before end. For a two-byte character
    // at bytes 4 and 5, end 5 finds the lead at back 1, and 2 > 1 moves the end to 4; end 6 finds
    // it at back 2 and stays.
    return width > back ? end - back : end;
  }
  return end;
}

// Drops one byte at a time until the prefix is valid, so a three-byte character cut at the limit
// costs at most two more bytes. The loop has no lower bound of its own: it relies on the empty
// prefix counting as valid.
std::string_view validPrefix(std::string_view text, size_t max) {
  for (size_t n = std::min(max, text.size());; --n) {
    if (base::utf8::valid(text.substr(0, n))) return text.substr(0, n);
  }
}

// Shared by listing and search, so both hide the same paths. Only the first path component is
// compared with the skipped names: for "a/b/c" that is "a", and a path without a slash is compared
// whole.
bool excludedFromListing(std::string_view relative) {
  if (isPrivateRelative(relative)) return true;
  const std::string_view first = relative.substr(0, relative.find('/'));
  return std::find(kSkippedDirectoryNames.begin(), kSkippedDirectoryNames.end(), first) != kSkippedDirectoryNames.end();
}

using base::Visit;

bool specialFile(const struct stat& st) {
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

// Expects a status taken without following links, since a followed link would show its target's
// type. Whatever is neither directory nor link becomes "file", so callers filter special files out
// first.
std::string entryType(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISLNK(st.st_mode)) return "symlink";
  return "file";
}

struct ListEntry {
  std::string Path;
  std::string Type;
  // Omitted from the JSON when 0, so directories, links and empty files carry no size.
  int64_t Size = 0;
  static constexpr std::string_view kName = "listEntry";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("path", &ListEntry::Path), base::json::field("type", &ListEntry::Type),
                      base::json::field("size", &ListEntry::Size, base::json::OmitEmpty));
};

struct SearchMatch {
  std::string Path;
  int64_t Line = 0;
  // Counted from 1 in bytes: in a line that holds a two-byte character and then the query, the
  // column is 3.
  int64_t Column = 0;
  std::string Text;
  static constexpr std::string_view kName = "searchMatch";
  static constexpr auto kFields =
      std::make_tuple(base::json::field("path", &SearchMatch::Path), base::json::field("line", &SearchMatch::Line),
                      base::json::field("column", &SearchMatch::Column), base::json::field("text", &SearchMatch::Text));
};

// Keeps the error's own text as the message and passes on only its first cause, if it has one.
ToolResult writeFailed(const base::Error& err) {
  std::optional<base::Error> cause;
  if (!err.causes().empty()) cause = err.causes().front();
  return toolFailure("write_failed", err.text(), cause);
}

}  // namespace

// Checks type and size on the handle before anything is read, then reads the whole file within
// MaxFileBytes and cuts the window from memory. The partial-read mark it leaves decides whether
// writeFile may later overwrite the path.
ToolResult Executor::readFile(const ReadFileArguments& args) {
  auto path = existingPath(args.Path, false);
  if (!path) return std::unexpected(path.error());
  auto st = statOf(path->file);
  if (!st) return toolFailure("file_invalid", "workspace path must be a regular file", st.error());
  if (!S_ISREG(st->st_mode)) return toolFailure("file_invalid", "workspace path must be a regular file");
  const int64_t maxFile = policy_.MaxFileBytes;
  const int64_t window = policy_.MaxReadWindowBytes;
  if (st->st_size > maxFile) return toolFailure("file_too_large", "workspace file exceeds the configured read limit");
  if (args.Offset && *args.Offset < 0) return toolFailure("offset_invalid", "workspace read offset must not be negative");
  if (args.Limit && *args.Limit < 1) return toolFailure("limit_invalid", "workspace read limit must be at least 1");
  // Only a request without offset and limit is refused here. With a window of 100 bytes, a file of
  // 150 fails without them, while offset 0 alone returns its first 100 bytes.
  if (!args.Offset && !args.Limit && st->st_size > window) {
    return toolFailure("file_too_large", "workspace file is " + std::to_string(st->st_size) + " bytes, above the " +
                                        std::to_string(window) +
                                        " byte read window; re-read it with offset and limit to page through it");
  }

  // An O_PATH handle can be examined but not read, so the content needs a descriptor opened for
  // reading.
  auto fd = reopen(path->file, O_RDONLY | O_NONBLOCK);
  if (!fd) return toolFailure("file_unavailable", "workspace file could not be read", fd.error());
  // A file that grew past the bound since its status was read is refused
  // like one that was already too large.
  auto content = readUpTo(fd->get(), static_cast<size_t>(maxFile), path->relative);
  if (!content) return toolFailure("file_unavailable", "workspace file could not be read", content.error());
  if (content->exceeded) return toolFailure("file_too_large", "workspace file exceeds the configured read limit");
  const std::string_view data = content->data;
  const size_t n = data.size();
  // An offset past the end is moved to the end: offset 500 in a file of 120 bytes gives offset
  // 120, empty content and eof true.
  const size_t start = std::min(static_cast<size_t>(args.Offset.value_or(0)), n);
  // The caller's limit can narrow the policy's window but not widen it.
  const size_t span = static_cast<size_t>(std::min(args.Limit.value_or(window), window));
  const size_t end = characterEnd(data, start, std::min(n, start + span));
  const std::string_view text = data.substr(start, end - start);
  // Only the window is checked, so an offset inside a character is refused even in a valid file.
  // The returned offset plus bytes is a character boundary and suits the next read.
  if (!base::utf8::valid(text)) return toolFailure("file_not_text", "workspace file is not valid UTF-8 text");
  // Any window short of the whole file sets the mark, including the last page of a file paged
  // through to its end. Only one read that covers everything clears it.
  if (start > 0 || end < n) {
    markPartialRead(path->relative);
  } else {
    clearPartialRead(path->relative);
  }
  return resultObject({{"path", path->relative},
                       {"content", std::string(text)},
                       {"bytes", static_cast<int64_t>(text.size())},
                       {"file_bytes", static_cast<int64_t>(n)},
                       {"offset", static_cast<int64_t>(start)},
                       {"eof", end == n}});
}

// Content is checked before the path, so a refused text touches no file. The new content replaces
// the whole file, which is why a path seen only in part is turned away.
ToolResult Executor::writeFile(const WriteFileArguments& args) {
  if (!base::utf8::valid(args.Content)) return toolFailure("content_invalid", "workspace content must be valid UTF-8 text");
  if (static_cast<int64_t>(args.Content.size()) > policy_.MaxFileBytes) {
    return toolFailure("file_too_large", "workspace content exceeds the configured write limit");
  }
  auto destination = writePath(args.Path);
  if (!destination) return std::unexpected(destination.error());
  // The key is the cleaned path as requested, the same form under which readFile and replaceInFile
  // set and clear the mark.
  if (wasReadPartially(destination->relative)) {
    return toolFailure("write_would_discard_unread_content",
                  "workspace file was only read through a window this session; use workspace.replace for a "
                  "targeted edit, or re-read it in full first (one read with no offset or limit, which succeeds "
                  "for files up to " +
                      std::to_string(policy_.MaxReadWindowBytes) + " bytes)");
  }
  if (auto written = replaceFileAt(destination->directory.fd.get(), destination->name, args.Content); !written) {
    return writeFailed(written.error());
  }
  return resultObject({{"path", destination->relative},
                       {"bytes_written", static_cast<int64_t>(args.Content.size())},
                       {"sha256", runnerprotocol::sha256Hex(args.Content)}});
}

namespace {

// Counts without overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the search
// would never advance; replaceInFile refuses an empty old_string first.
size_t countOccurrences(std::string_view content, std::string_view needle) {
  size_t count = 0;
  for (size_t at = content.find(needle); at != std::string_view::npos; at = content.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The edit of one final line feed at the very end of the content.
std::optional<std::string> finalNewlineEdit(std::string_view content, std::string_view old, std::string_view next) {
  // Lets an edit through although old occurs several times, because a change of the final line
  // feed can only mean the occurrence at the very end.
  if (!content.ends_with(old)) return std::nullopt;
  // Adds the line feed: content "x\nx" with old "x" and next "x\n" becomes "x\nx\n", although "x"
  // occurs twice.
  if (next.size() == old.size() + 1 && next.starts_with(old) && next.back() == '\n') {
    return std::string(content) + "\n";
  }
  // Removes it: content "a\na\n" with old "a\n" and next "a" keeps the first two bytes and appends
  // "a", giving "a\na".
  if (old.size() == next.size() + 1 && old.starts_with(next) && old.back() == '\n') {
    return std::string(content.substr(0, content.size() - old.size())) + std::string(next);
  }
  return std::nullopt;
}

}  // namespace

// Edits in memory and writes the whole file back. The edit goes ahead when old_string occurs once,
// or when it only adds or removes the final line feed; otherwise the count selects the error.
ToolResult Executor::replaceInFile(const ReplaceArguments& args) {
  if (args.OldString.empty()) return toolFailure("old_string_invalid", "workspace replace old_string must not be empty");
  if (!base::utf8::valid(args.OldString) || !base::utf8::valid(args.NewString)) {
    return toolFailure("content_invalid", "workspace replace strings must be valid UTF-8 text");
  }
  if (args.OldString == args.NewString) {
    return toolFailure("replace_noop", "workspace replace old_string and new_string are identical");
  }
  auto path = existingPath(args.Path, false);
  if (!path) return std::unexpected(path.error());
  auto st = statOf(path->file);
  if (!st) return toolFailure("file_invalid", "workspace path must be a regular file", st.error());
  if (!S_ISREG(st->st_mode)) return toolFailure("file_invalid", "workspace path must be a regular file");

  // No edit of a longer file can come back within the bound, so nothing
  // longer is read.
  const size_t readBound = static_cast<size_t>(policy_.MaxFileBytes) + args.OldString.size() + 1;
  auto fd = reopen(path->file, O_RDONLY | O_NONBLOCK);
  if (!fd) return toolFailure("file_unavailable", "workspace file could not be read", fd.error());
  auto content = readUpTo(fd->get(), readBound, path->relative);
  if (!content) return toolFailure("file_unavailable", "workspace file could not be read", content.error());
  // An edit removes at most old_string's length. With a limit of 100 and an old_string of 10
  // bytes, up to 111 bytes are read; a file of 112 would still have at least 102 after the edit.
  if (content->exceeded) return toolFailure("file_too_large", "workspace content exceeds the configured write limit");
  if (!base::utf8::valid(content->data)) return toolFailure("file_not_text", "workspace file is not valid UTF-8 text");

  const std::string& data = content->data;
  const size_t count = countOccurrences(data, args.OldString);
  std::optional<std::string> edited;
  if (count == 1) {
    edited = data;
    edited->replace(data.find(args.OldString), args.OldString.size(), args.NewString);
  } else {
    // With count 0 this yields nothing, since content that ends with old_string contains it; so
    // only repeated strings can gain from it.
    edited = finalNewlineEdit(data, args.OldString, args.NewString);
  }
  if (!edited) {
    if (count == 0) return toolFailure("replace_not_found", "workspace replace old_string was not found");
    return toolFailure("replace_ambiguous", "workspace replace old_string occurs " + std::to_string(count) +
                                           " times; extend it until it is unique");
  }
  // Checked on the result, because new_string may be longer than what it replaces.
  if (static_cast<int64_t>(edited->size()) > policy_.MaxFileBytes) {
    return toolFailure("file_too_large", "workspace content exceeds the configured write limit");
  }
  // Written beside the file that was read, through the handle of its
  // directory.
  auto parent = workspace_.openParent(path->file.relative);
  // The parent was opened from file.relative, where the links led, so the edit lands on the file
  // that was read and not on a link in the requested path.
  if (!parent) return writeFailed(base::Error::wrap("workspace temporary file could not be created", {parent.error()}));
  if (auto written = replaceFileAt(parent->dir.fd.get(), parent->name, *edited); !written) {
    return writeFailed(written.error());
  }
  // Reached only after the write succeeded; a failed edit leaves the mark as it was. From here
  // writeFile accepts the path again.
  clearPartialRead(path->relative);
  return resultObject({{"path", path->relative}, {"replaced", 1}, {"bytes", static_cast<int64_t>(edited->size())}});
}

// Both the recursive walk and the flat listing pass every entry through add, which alone applies
// the exclusions and the entry limit. The answer's path is the one requested, while the entries
// are named beneath the directory it resolved to.
ToolResult Executor::listFiles(const ListFilesArguments& args) {
  auto path = existingPath(args.Path, true);
  if (!path) return std::unexpected(path.error());
  auto st = statOf(path->file);
  if (!st) return toolFailure("path_invalid", "workspace list path must be a directory", st.error());
  if (!S_ISDIR(st->st_mode)) return toolFailure("path_invalid", "workspace list path must be a directory");

  std::vector<ListEntry> entries;
  bool overLimit = false;
  const auto add = [&](const std::string& relative, const struct stat& entry) {
    // For a directory this also keeps the walk from descending into it. Excluded entries do not
    // count towards the limit.
    if (excludedFromListing(relative)) return S_ISDIR(entry.st_mode) ? Visit::SkipDirectory : Visit::Continue;
    // A listing names files, directories and links only; a FIFO, socket or
    // device node is no file the tools may read, so it is left out.
    if (specialFile(entry)) return Visit::Continue;
    // Tested before the entry is added, so a directory with exactly the permitted number succeeds:
    // with a limit of 3 the fourth entry stops the listing.
    if (static_cast<int64_t>(entries.size()) >= policy_.MaxDirectoryEntries) {
      overLimit = true;
      return Visit::Stop;
    }
    const bool plain = !S_ISDIR(entry.st_mode) && !S_ISLNK(entry.st_mode);
    entries.push_back({relative, entryType(entry), plain ? static_cast<int64_t>(entry.st_size) : 0});
    return Visit::Continue;
  };
  const std::string& base = path->file.relative;
  if (args.Recursive) {
    // The listed directory is its own first entry, unless it is the root.
    const Visit first = base == "." ? Visit::Continue : add(base, *st);
    // When the listed directory is itself excluded or already over the limit, nothing beneath it
    // is walked.
    if (first == Visit::Continue) {
      auto walked = base::walkTree(path->file.fd.get(), base,
                                   [&](const std::string& relative, const struct stat& entry, int,
                                       const std::string&) -> base::Result<Visit> { return add(relative, entry); });
      // An exceeded limit takes precedence over a walk error, so it is reported under its own code
      // below.
      if (!walked && !overLimit)
        return toolFailure("list_failed", "workspace directory could not be listed", walked.error());
    }
  } else {
    auto names = base::directoryNames(path->file.fd.get(), base);
    if (!names) return toolFailure("list_failed", "workspace directory could not be read", names.error());
    for (const auto& name : *names) {
      struct stat entry {};
      // Links are described as themselves, not as their targets. An entry whose status cannot be
      // read, such as one just deleted, is kept with a zeroed status: its mode matches no type
      // test, so it is listed as a "file" without a size.
      if (::fstatat(path->file.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) entry = {};
      if (add(joinRelative(base, name), entry) == Visit::Stop) break;
    }
  }
  // No partial listing is returned.
  if (overLimit) return toolFailure("directory_limit_exceeded", "workspace listing exceeded its entry limit");
  // Makes the order independent of the directory's own. Paths compare by bytes, so "a-b" comes
  // before "a/b".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  base::json::Value list = base::json::Value::array();
  for (const auto& entry : entries) list.push_back(base::json::toValue(entry));
  const auto count = static_cast<int64_t>(entries.size());
  return resultObject({{"path", path->relative}, {"entries", std::move(list)}, {"count", count}});
}

namespace {

// Scans one open file line by line; false when the limit was reached.
base::Result<bool> searchFile(int fd, const std::string& relative, const std::string& query, int64_t maxFileBytes,
                              int64_t limit, std::vector<SearchMatch>& matches) {
  const auto bytes = TRY(readUpTo(fd, static_cast<size_t>(maxFileBytes) + 1, relative));
  std::string_view rest = bytes.data;
  // Searched files were within maxFileBytes when their status was read, and at most one byte more
  // is read. So a line can pass this bound only if the file has grown since and those bytes hold
  // no line feed.
  const size_t maxLine = std::max<size_t>(kSearchLineBuffer, static_cast<size_t>(maxFileBytes));
  int64_t number = 0;
  while (!rest.empty()) {
    const size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    // A final line feed leaves rest empty and starts no further line: "a\nb\n" has two lines.
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.size() > maxLine) return base::fail("bufio.Scanner: token too long");
    // Lines ending in CR LF match and are returned without the carriage return.
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    // Reports the first occurrence in each line only. The line feed is not part of the line, so a
    // query containing one matches nothing.
    const size_t at = line.find(query);
    if (at == std::string_view::npos) continue;
    const std::string_view text = line.size() > kMaxMatchTextBytes ? validPrefix(line, kMaxMatchTextBytes) : line;
    matches.push_back({relative, number, static_cast<int64_t>(at) + 1, std::string(text)});
    // matches is shared by all files of one search, so the limit applies to their total.
    if (static_cast<int64_t>(matches.size()) >= limit) return false;
  }
  return true;
}

}  // namespace

ToolResult Executor::search(const SearchArguments& args) {
  if (args.Query.empty() || args.Query.size() > kMaxQueryBytes || !base::utf8::valid(args.Query)) {
    return toolFailure("query_invalid", "workspace search query must be bounded UTF-8 text");
  }
  int64_t limit = policy_.MaxSearchMatches;
  if (args.MaxMatches && *args.MaxMatches < 1) {
    return toolFailure("max_matches_invalid", "workspace search max_matches must be at least 1");
  }
  // The caller can lower the policy's limit but not raise it.
  if (args.MaxMatches) limit = std::min(limit, *args.MaxMatches);
  auto path = existingPath(args.Path, true);
  if (!path) return std::unexpected(path.error());

  std::vector<SearchMatch> matches;
  const auto searchOne = [&](const std::string& relative, const struct stat& st, int dirFd,
                             const std::string& name) -> base::Result<Visit> {
    if (excludedFromListing(relative)) return S_ISDIR(st.st_mode) ? Visit::SkipDirectory : Visit::Continue;
    // Files that are not regular or are too large are passed over without an error.
    if (!S_ISREG(st.st_mode) || st.st_size > policy_.MaxSearchFileBytes) return Visit::Continue;
    // Opened by name beneath the directory's handle. O_NOFOLLOW makes the open fail if the name
    // has become a link since its status was read, and O_NONBLOCK keeps a FIFO put in its place
    // from blocking the call.
    base::UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // An error here ends the whole search as search_failed; matches already found are not
    // returned.
    if (!fd) return base::fail(base::pathError("open", relative, errno));
    const bool more = TRY(searchFile(fd.get(), relative, args.Query, policy_.MaxSearchFileBytes, limit, matches));
    return more ? Visit::Continue : Visit::Stop;
  };
  auto st = statOf(path->file);
  // The single-file branch assigns this only on failure, so its default value stands for a
  // completed search.
  base::Result<base::TreeWalk> searched;
  if (!st) {
    searched = base::fail(st.error());
  } else if (S_ISDIR(st->st_mode)) {
    searched = base::walkTree(path->file.fd.get(), path->file.relative, searchOne);
  } else {
    // A single file: searched through the handle already opened.
    auto parent = workspace_.openParent(path->file.relative);
    if (!parent) {
      searched = base::fail(parent.error());
    } else {
      // Takes the same route as a file met in the tree walk, so exclusions, size limit and the
      // link check apply alike.
      auto one = searchOne(path->file.relative, *st, parent->dir.fd.get(), parent->name);
      if (!one) searched = base::fail(one.error());
    }
  }
  if (!searched) return toolFailure("search_failed", "workspace search could not complete", searched.error());

  base::json::Value list = base::json::Value::array();
  for (const auto& match : matches) list.push_back(base::json::toValue(match));
  const auto count = static_cast<int64_t>(matches.size());
  // max_matches reports the limit applied, not the one requested. truncated is also true when the
  // matches exactly fill the limit: with a limit of 5 and just 5 matches it says true, because the
  // scan stopped there.
  return resultObject({{"query", args.Query},
                       {"matches", std::move(list)},
                       {"count", count},
                       {"max_matches", limit},
                       {"truncated", count >= limit || searched->truncated}});
}

}  // namespace runnertools
