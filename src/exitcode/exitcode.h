// An error that carries the process exit code through an error chain. Only
// the entry turns it into a status; everything else just wraps it.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/format.h"

namespace exitcode {

inline constexpr int kFailure = 1;       // the operation failed; every uncoded error
inline constexpr int kUsage = 2;         // an invalid flag value or combination
inline constexpr int kConfig = 10;       // configuration or a local prerequisite
inline constexpr int kCredential = 11;   // no usable API credential
inline constexpr int kRemote = 12;       // a remote API call failed

// The payload that marks an exit-code error in a chain.
struct Code {
  int value;
};

// An exit-code error around err: its text is err's text, err stays the cause.
// With no err the text is empty.
base::Error make(int code, std::optional<base::Error> err = std::nullopt);

// make(code, errorf(format, args...)).
base::Error wrapf(int code, std::string_view format, std::initializer_list<base::Arg> args);

template <class... A>
base::Error wrapf(int code, std::string_view format, const A&... args) {
  return wrapf(code, format, std::initializer_list<base::Arg>{base::Arg(args)...});
}

// The code of the first exit-code error met walking err's chain from the
// outside in, else kFailure.
int codeOf(const base::Error& err);

}  // namespace exitcode
