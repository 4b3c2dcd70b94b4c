// Result<T>: the return type of every fallible function, and TRY, which
// propagates a failure to the caller and otherwise yields the value.
#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

namespace base {

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace detail {
template <class T>
T takeValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void takeValue(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace base

// auto cfg = TRY(loadConfig(ctx, path));  — returns the error from the
// enclosing function (whose return type must accept std::unexpected<Error>).
#define TRY(...)                                                      \
  ({                                                                  \
    auto _try_result = (__VA_ARGS__);                                 \
    if (!_try_result) return ::base::fail(std::move(_try_result).error()); \
    ::base::detail::takeValue(std::move(_try_result));                \
  })
