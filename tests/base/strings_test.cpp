#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Object ids, schemes and hosts fold ASCII alone; the Unicode folding
// stays for the texts that peers fold with Unicode rules.
TEST(ToLowerASCII, FoldsOnlyASCIILetters) {
  struct Case {
    std::string in, ascii, unicode;
  };
  const std::vector<Case> cases = {
      {"ABCDEF0123456789abcdef", "abcdef0123456789abcdef", "abcdef0123456789abcdef"},
      {"HTTPS", "https", "https"},
      {"\u212a", "\u212a", "k"},  // Kelvin sign
      {"\u00c9T\u00c9", "\u00c9t\u00c9", "\u00e9t\u00e9"},
      {"a\xff\x42", "a\xff\x62", "a\ufffd\x62"},  // "a", an invalid byte, "B"
      {"@[`{", "@[`{", "@[`{"},                   // the neighbours of A-Z and a-z
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::toLowerASCII(c.in), c.ascii) << c.in;
    EXPECT_EQ(base::toLowerUnicode(c.in), c.unicode) << c.in;
  }
}

TEST(EqualFoldASCII, ComparesObjectIdsWhateverTheirCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"0123abcdef", "0123ABCDEF", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"\u212a", "k", false},  // no Unicode folding
      {"\u00e9", "\u00c9", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::equalFoldASCII(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(ToUpperASCII, UpperCasesMethodsAndHeaderKeys) {
  struct Case {
    std::string in, upper, header;
  };
  const std::vector<Case> cases = {
      {"post", "POST", "Post"},
      {"content-TYPE", "CONTENT-TYPE", "Content-Type"},
      {"x--a-", "X--A-", "X--A-"},
      {"", "", ""},
      {"\u00e9t\u00e9", "\u00e9T\u00e9", "\u00e9t\u00e9"},  // no Unicode folding
      {"@[`{", "@[`{", "@[`{"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::toUpperASCII(c.in), c.upper) << c.in;
    EXPECT_EQ(base::canonicalHeaderKey(c.in), c.header) << c.in;
  }
}

TEST(SplitFields, SplitsOnASCIIWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::vector<std::string_view> fields;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"3\t5\n", {"3", "5"}},
      {"  oid  refs/heads/main ", {"oid", "refs/heads/main"}},
      {"a\vb\fc", {"a", "b", "c"}},
      // A name holding a non-breaking space or a character whose UTF-8 form
      // has the byte 0x85 or 0xA0 stays one field.
      {"oid refs/heads/caf\u00e0\u00a0x", {"oid", "refs/heads/caf\u00e0\u00a0x"}},
      {"x\u2028y", {"x\u2028y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::splitFields(c.in), c.fields) << c.in;
}

}  // namespace
