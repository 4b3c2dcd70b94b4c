// Text helpers with our peers' rules: white space is Unicode White_Space,
// as their trimming and splitting use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Tab, line feed, vertical tab, form feed, carriage return, blank, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t r);

// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// Each character's simple lower-case mapping (Unicode, as our peers' lower-
// casing does: the Kelvin sign becomes "k"); an invalid byte becomes U+FFFD.
std::string toLowerUnicode(std::string_view s);

// ASCII letters lower-cased and every other byte kept, for names that fold
// only ASCII (object ids, URL schemes and hosts, header names).
std::string toLowerASCII(std::string_view s);

// Equal after toLowerASCII: object ids compare this way whatever their case.
bool equalFoldASCII(std::string_view a, std::string_view b);

// ASCII letters upper-cased and every other byte kept (HTTP methods).
std::string toUpperASCII(std::string_view s);

// The canonical form of an HTTP header name: "content-type" as
// "Content-Type" (the first letter and each after a '-' upper-cased, the
// others lower-cased; ASCII only).
std::string canonicalHeaderKey(std::string_view name);

// The non-empty runs between ASCII white space (blank, \t, \n, \v, \f, \r),
// as Git's output separates its fields; other bytes are never separators.
std::vector<std::string_view> splitFields(std::string_view s);

// The environment variable's value with white space trimmed; empty when it
// is unset.
std::string trimmedEnvironment(const char* name);

// The longest prefix of at most max bytes that does not split a UTF-8
// character, for texts bounded in bytes that still travel as JSON.
std::string_view cutAtCharBoundary(std::string_view s, size_t max);

}  // namespace base
