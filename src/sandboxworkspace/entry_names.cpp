/*
 * Decides whether a path taken from an archive or package may be used, by looking at its text
 * alone and never at the file system. cleanEntryName checks the whole name before splitting it
 * into elements; reservedPath is a separate test that callers must add themselves.
 */
#include "sandboxworkspace/entry_names.h"

#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "sandboxworkspace/error.h"

namespace sandboxworkspace {
namespace {

constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxElements = 64;

// Keeps empty elements, so "a//b" gives "a", "" and "b", and the caller can refuse the doubled
// slash.
std::vector<std::string_view> splitElements(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(name.substr(start));
      return out;
    }
    out.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
}

bool hasUnsafeByte(std::string_view name) {
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
  // values below 0x20.
  for (unsigned char c : name) {
    if (c == 0 || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

base::Result<CleanedName> cleanEntryName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !base::utf8::valid(name)) return base::fail(unsafePathError());
  if (hasUnsafeByte(name)) return base::fail(unsafePathError());
  if (name.front() == '/' || (name.size() > 1 && name[1] == ':')) return base::fail(unsafePathError());
  bool directory = name.back() == '/';
  // Only one trailing slash is removed: "a/b/" becomes "a/b" marked as a directory, while "a//"
  // keeps an empty last element and is refused below.
  std::string_view trimmed = directory ? name.substr(0, name.size() - 1) : name;
  if (trimmed.empty()) return base::fail(unsafePathError());
  auto elements = splitElements(trimmed);
  if (elements.size() > kMaxElements) return base::fail(unsafePathError());
  for (auto element : elements) {
    if (element.empty() || element == "." || element == "..") return base::fail(unsafePathError());
  }
  return CleanedName{std::string(trimmed), directory};
}

bool reservedPath(std::string_view name) {
  for (auto element : splitElements(name)) {
    std::string lower = base::toLowerUnicode(element);
    if (lower == ".git" || lower == ".talvendo") return true;
  }
  return false;
}

}  // namespace sandboxworkspace
