// The archive library, opened on the first unpack instead of at every start
// of the program (it brings its own libcrypto, bzip2 and zlib). This file
// defines the few <zip.h> functions unpack calls as forwarders to the opened
// library, so the code that reads archives keeps the library's own API.
#pragma once

#include "base/result.h"

namespace sandboxworkspace {

// Opens the library once per process; a failure stays the answer. The error
// is the coded refusal "source_unavailable", "sandbox archive reader is
// unavailable: <loader's reason>".
// REQUIRES: success before any <zip.h> function is called.
[[nodiscard]] base::Result<> loadZipLibrary();

}  // namespace sandboxworkspace
