// The bound of the held-outcomes file, checked on its bytes before any of it
// is decoded: decoding costs far more per byte than a scan, so a file of
// many tiny entries must be refused by its count, not its size.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace runner::state {

struct KeptFileBounds {
  size_t maxEntries = 0;     // over every list of the file together
  size_t maxEntryBytes = 0;  // of one entry's JSON text
  size_t maxDepth = 0;       // of nesting, the file's object counting as 1
  // Keys are counted apart from entries: a file of many members outside the
  // lists, or an entry of many tiny members, decodes as slowly per byte.
  size_t maxTopKeys = 16;       // of the file's object
  size_t maxObjectKeys = 4096;  // of any other object
};

// The bounds a serve's own file keeps far below: it holds a few entries
// per claim slot, each well under the largest completion report.
inline constexpr KeptFileBounds kKeptFileBounds{
    .maxEntries = 512, .maxEntryBytes = 1 << 20, .maxDepth = 32, .maxTopKeys = 16, .maxObjectKeys = 4096};

// Scans json (one object whose members' array elements are the entries)
// and fails with "holds more than N entries", "an entry larger than N
// bytes", "nested deeper than N", "has more than N top-level keys", "an
// object with more than N keys" or "not an object" when the file is past a
// bound or not an object. It does not check the JSON further:
// the decoder does, once the bounds hold.
[[nodiscard]] base::Result<> checkKeptFileBounds(std::string_view json, const KeptFileBounds& bounds);

}  // namespace runner::state
