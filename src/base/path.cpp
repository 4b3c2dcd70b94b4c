/*
 * Handles paths as text: clean() does the normalising, and join, abs, rel and dir put their input
 * or result through it, so they share one spelling for equal paths. The disk's contents are not
 * consulted, so "a/../b" becomes "b" even when "a" is a symbolic link. Only abs() on a relative
 * path asks the system, for the working directory.
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace base::filepath {

namespace {

std::string joinNonEmpty(const std::string_view* first, const std::string_view* last) {
  while (first != last && first->empty()) ++first;
  // Returned before clean(), which would turn the empty text into ".".
  if (first == last) return "";
  std::string joined(*first);
  for (++first; first != last; ++first) joined.append("/").append(*first);
  return clean(joined);
}

Error relError(std::string_view basepath, std::string_view targpath) {
  return Error("Rel: can't make " + std::string(targpath) + " relative to " +
               std::string(basepath));
}

Result<std::string> workingDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    // ERANGE means the path did not fit: the buffer doubles and the call is repeated.
    if (errno != ERANGE) return fail(syscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Uses out as a stack: a name is pushed, ".." pops one. "a/../../b" pushes "a", pops it, keeps the
// second ".." and ends as "../b".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  // out only ever shrinks back to `dotdot`, the end of a leading run of
  // "../" that cannot be resolved lexically.
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch before took r + 1 == n, so this test could read path[r + 1].
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> elems) {
  return joinNonEmpty(elems.begin(), elems.end());
}

bool isAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> abs(std::string_view path) {
  if (isAbs(path)) return clean(path);
  auto wd = TRY(workingDirectory());
  return join({wd, path});
}

// Skips the elements both cleaned paths share, then climbs out of what is left of base. For
// "/a/b/c" and "/a/d" it stops at "b" and "d", climbs twice and gives "../../d".
Result<std::string> rel(std::string_view basepath, std::string_view targpath) {
  const std::string base = clean(basepath);
  const std::string targ = clean(targpath);
  if (targ == base) return std::string(".");
  std::string_view b = base == "." ? std::string_view() : std::string_view(base);
  std::string_view t = targ;
  const bool baseSlashed = !b.empty() && b[0] == '/';
  const bool targSlashed = !t.empty() && t[0] == '/';
  if (baseSlashed != targSlashed) return fail(relError(basepath, targpath));

  // Position b[b0:bi] and t[t0:ti] at the first differing elements.
  const size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    // Equal paths returned above, so a differing pair must come up and end the loop.
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The name of the directory that ".." left is unknown, so there is no way back into it.
  if (b.substr(b0, bi - b0) == "..") return fail(relError(basepath, targpath));
  if (b0 == bl) return std::string(t.substr(t0));

  // Base elements are left: climb out of each before descending.
  std::string out = "..";
  for (size_t i = b0; i < bl; ++i) {
    if (b[i] == '/') out.append("/..");
  }
  if (t0 != tl) out.append("/").append(t.substr(t0));
  return out;
}

std::string base(std::string_view path) {
  // Tested before the slashes go, since "///" ends up empty too but must give "/".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string dir(std::string_view path) {
  auto slash = path.rfind('/');
  // The slash is kept so that "/a" gives "/"; without it clean() would see "" and answer ".".
  return clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> parts;
  if (list.empty()) return parts;
  for (;;) {
    auto colon = list.find(':');
    // Without a colon this takes the whole rest, so "a:" yields "a" and "".
    parts.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    list.remove_prefix(colon + 1);
  }
}

}  // namespace base::filepath

namespace base::slashpath {

std::string clean(std::string_view path) { return filepath::clean(path); }

}  // namespace base::slashpath
