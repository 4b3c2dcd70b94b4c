// Path helpers with the lexical semantics the formats were written with
// (Unix, '/' only): clean, join, rel, base, dir, ext. Nothing here touches
// the disk except abs(), which reads the working directory.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base::filepath {

// The shortest equivalent path: one slash between elements, no "." elements,
// ".." resolved against the element before it ("/.." becomes "/"), no
// trailing slash; "" becomes ".".
std::string clean(std::string_view path);

// Joins the elements with '/' and cleans the result; empty elements are
// ignored, and all empty gives "". join("a/", "/b") == "a/b".
std::string join(std::initializer_list<std::string_view> elems);

bool isAbs(std::string_view path);

// clean(path) when absolute, else join(working directory, path). Fails with
// "getwd: <reason>" when the working directory cannot be read.
[[nodiscard]] Result<std::string> abs(std::string_view path);

// A relative path r such that join(basepath, r) == clean(targpath). Fails
// when one is absolute and the other not, or when basepath would need to climb
// out of a ".." it starts with: "Rel: can't make /b relative to a".
[[nodiscard]] Result<std::string> rel(std::string_view basepath, std::string_view targpath);

// The last element, trailing slashes removed: base("a/b/") == "b";
// "" gives ".", all slashes give "/".
std::string base(std::string_view path);

// Everything but the last element, cleaned: dir("a/b") == "a", dir("b") == ".".
std::string dir(std::string_view path);

// Splits a ':'-separated list such as $PATH. "" gives an empty list; empty
// entries are kept.
std::vector<std::string> splitList(std::string_view list);

}  // namespace base::filepath

// Slash-separated paths that are not file names (URL paths, object keys).
// The same rules as filepath::clean.
namespace base::slashpath {

std::string clean(std::string_view path);

}  // namespace base::slashpath
