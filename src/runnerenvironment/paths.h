// The path rules of runtime environments: which relative paths are safe, how
// roots and outputs are made canonical, and how lock files and bundle paths
// resolve without leaving their roots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace runnerenvironment {

// Lexical: path equals root or lies below it. Callers resolve links first.
bool within(std::string_view root, std::string_view path);

// Absolute, already clean (no "." or ".." elements, no doubled or trailing
// '/') and free of NUL bytes.
bool cleanAbsolute(std::string_view path);

// Not empty, relative, clean, free of NUL, and neither "..", ".git" nor
// ".talvendo" nor below one of them.
bool safeRepositoryRelative(std::string_view path);

// The path with every symbolic link resolved; it must exist. Errors:
// "lstat <path>: <reason>".
[[nodiscard]] base::Result<std::string> resolveLinks(const std::string& path);

// An absolute clean existing directory, links resolved. Errors: "path must
// be clean and absolute", the resolution's and the stat's own errors, "path
// must be a directory".
[[nodiscard]] base::Result<std::string> canonicalDirectory(const std::string& path);

// A file to write: absolute, clean, no NUL ("runner environment output path
// must be clean and absolute") in an existing directory ("runner environment
// output directory is unavailable"); the resolved parent joined with the
// name.
[[nodiscard]] base::Result<std::string> canonicalOutputPath(const std::string& path);

// A lock file of a canonical worktree: "repository dependency lock path is
// unsafe", "repository dependency lock path escapes its worktree" (a missing
// file included).
[[nodiscard]] base::Result<std::string> lockFilePath(const std::string& worktree, const std::string& path);

// A path inside a bundle's root, links resolved: "runner environment
// dependency bundle path is unsafe", "resolve dependency bundle path:
// <cause>", "runner environment dependency bundle path escapes its root".
// Unlike lock paths, .git and .talvendo are allowed.
[[nodiscard]] base::Result<std::string> bundlePath(const std::string& root, const std::string& target);

// The lexical part of bundlePath: relative, clean, not climbing out.
bool safeBundleRelative(std::string_view path);

// "sha256:<hex>" of the file's content, which must have exactly
// expectedSize bytes; any failure is "file content could not be hashed".
[[nodiscard]] base::Result<std::string> fileDigest(const std::string& path, int64_t expectedSize);

// Replaces path with bytes (temporary file and rename), readable by all:
// image files are read by the unprivileged runtime user.
[[nodiscard]] base::Result<> writePublicFile(const std::string& path, std::string_view bytes);

}  // namespace runnerenvironment
