// The worker's input files: small regular files (never reached through a
// symbolic link) holding exactly one JSON value, decoded strictly.
#pragma once

#include <cstddef>
#include <string>

#include "base/json_record.h"
#include "base/result.h"

namespace runner::integration {

inline constexpr size_t kMinWorkerInputBytes = 2;
inline constexpr size_t kMaxWorkerInputBytes = 196608;

// The one value of the file at path, decoded strictly into T. Errors, in
// the order checked, each without cause:
//   "integration worker input file is invalid"        missing, a link, not a regular file, under 2 or over 196608 bytes
//   "integration worker input file is unavailable"    it cannot be opened or read
//   "integration worker input JSON is invalid"        the first value is malformed or has undeclared members
//   "integration worker input JSON has trailing data" anything but white space after it
template <base::json::Record T>
[[nodiscard]] base::Result<T> readBoundedWorkerJSON(const std::string& path);

// ---- implementation details ----

namespace detail {

struct WorkerInput {
  base::json::Value value;
  bool trailing = false;
};

// Reads and parses the file; the bytes read are overwritten before it
// returns, as the envelope's hold secrets.
[[nodiscard]] base::Result<WorkerInput> readWorkerInput(const std::string& path);

}  // namespace detail

template <base::json::Record T>
base::Result<T> readBoundedWorkerJSON(const std::string& path) {
  auto input = TRY(detail::readWorkerInput(path));
  auto decoded = base::json::fromValue<T>(input.value, base::json::Strictness::Strict);
  if (!decoded) return base::fail("integration worker input JSON is invalid");
  if (input.trailing) return base::fail("integration worker input JSON has trailing data");
  return decoded;
}

}  // namespace runner::integration
