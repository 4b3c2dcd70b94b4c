// Result<T>: the return type of every fallible function; TRY, which
// propagates a failure to the caller and otherwise yields the value; wrap,
// which adds one prefix to every failure of a block; and MUST, for calls
// that cannot fail.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// [[nodiscard]] on the type: a failure that is dropped is a warning at the
// call. Discard on purpose with `(void)`, saying why.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // A plain std::expected of the same types, as code that names it holds.
  Result(std::expected<T, Error> r) : std::expected<T, Error>(std::move(r)) {}
};

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
// A failure with a new plain error: `return base::fail("token is empty");`.
inline std::unexpected<Error> fail(std::string_view text) { return fail(Error(std::string(text))); }
inline std::unexpected<Error> fail(const char* text) { return fail(Error(std::string(text))); }
inline std::unexpected<Error> fail(std::string text) { return fail(Error(std::move(text))); }

// Runs body (returning Result<T>) and, when it fails, wraps the failure as
// "prefix: <cause>" with the cause kept, exactly as errorf("%s: %w") does:
//   return base::wrap("queue Git observation", [&]() -> base::Result<> { ... });
template <class F>
auto wrap(std::string_view prefix, F&& body) -> decltype(body());

// The failure of r prefixed as wrap does; r itself when it succeeded.
template <class T>
Result<T> wrapped(std::string_view prefix, Result<T> r);

namespace detail {
template <class T>
T takeValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void takeValue(std::expected<void, Error>&&) {}
Error prefixed(std::string_view prefix, const Error& cause);
[[noreturn]] void mustFailed(const char* expression, const Error& err, const char* file, int line);
}  // namespace detail

template <class T>
Result<T> wrapped(std::string_view prefix, Result<T> r) {
  if (!r) return fail(detail::prefixed(prefix, r.error()));
  return r;
}

template <class F>
auto wrap(std::string_view prefix, F&& body) -> decltype(body()) {
  return wrapped(prefix, std::forward<F>(body)());
}

}  // namespace base

// auto cfg = TRY(loadConfig(ctx, path));  — returns the error from the
// enclosing function (whose return type must accept std::unexpected<Error>).
#define TRY(...)                                                      \
  ({                                                                  \
    auto _try_result = (__VA_ARGS__);                                 \
    if (!_try_result) return ::base::fail(std::move(_try_result).error()); \
    ::base::detail::takeValue(std::move(_try_result));                \
  })

// auto key = MUST(parseFixedKey()); — for calls whose failure is a bug: it
// aborts the program with the expression and the error, and otherwise
// yields the value.
#define MUST(...)                                                                              \
  ({                                                                                           \
    auto _must_result = (__VA_ARGS__);                                                         \
    if (!_must_result) ::base::detail::mustFailed(#__VA_ARGS__, _must_result.error(), __FILE__, __LINE__); \
    ::base::detail::takeValue(std::move(_must_result));                                        \
  })
