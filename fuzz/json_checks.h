// What the JSON fuzz target holds the kit's parser to, as a function that
// names the first property an input breaks, so that tests run the same
// checks on inputs of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

// The byte limit the target parses under.
inline constexpr size_t kJsonLimit = 8192;

// Whether text is JSON the parser documents it accepts: valid by an
// independent judge (nlohmann's), without a byte order mark or a NUL byte
// (which nlohmann lets pass and RFC 8259 does not), and nested no deeper
// than base/json.h allows.
bool mustParse(std::string_view text);

// Empty when text keeps every property in both number modes: JSON that
// mustParse within the limit parses; whatever parses encodes, and its
// encoding parses back to the same bytes; the stream reader agrees with the
// whole-text parser on the first value. Else the first property broken.
std::string jsonFault(std::string_view text);

}  // namespace fuzz
