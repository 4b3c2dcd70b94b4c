// OS errors as values: errno becomes an Error with the lower-case reason
// texts our peers print ("no such file or directory"), alone or in the
// "<op> <path>: <reason>" form. The errno rides along as a payload, so
// callers test isNotExist() or errnoOf() instead of texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The payload of every error made here.
struct OsError {
  int errnum = 0;
};

// The reason text for errnum: "permission denied", "file exists", ...;
// "errno N" for a number without one.
std::string errnoText(int errnum);

// An error whose text is errnoText(errnum), carrying OsError{errnum}.
Error osError(int errnum);

// "<op> <path>: <reason>", e.g. "open /x/y: no such file or directory",
// wrapping osError(errnum).
Error pathError(std::string_view op, std::string_view path, int errnum);

// "<name>: <reason>", e.g. "pipe2: too many open files", for calls that
// have no path.
Error syscallError(std::string_view name, int errnum);

// The errno of the first OsError in err's chain, or nullopt.
std::optional<int> errnoOf(const Error& err);

// "Missing" (ENOENT), kept apart from every other failure.
bool isNotExist(const Error& err);

}  // namespace base
