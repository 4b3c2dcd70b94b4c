/*
 * Pins how displayText turns raw bytes into printable text: remembered secrets are masked, then
 * control and invisible characters become escapes, and a result longer than 2048 bytes is reduced
 * to its head and tail around a marker. The limit applies to the escaped form, not to the raw
 * input. Inputs sit in tables beside their exact output, and SCOPED_TRACE names the failing row.
 */
#include "logging/display_text.h"

#include <gtest/gtest.h>

#include "base/secrets.h"

namespace {

using logging::displayText;

// The marker takes 16 bytes, leaving 2048 - 16 = 2032, or 1016 for each side.
const std::string kCut = " ...(truncated) ";

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DisplayText, EscapesWhatATerminalWouldActOnAndKeepsOrdinaryText) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // Control and invalid bytes become \x escapes, while decoded characters such as U+0085 are shown
  // by code point. Existing backslashes are not doubled. The nul row passes a length because the
  // string would otherwise end at the nul.
  const Case cases[] = {
      {"plain", "runner has no registered instance", "runner has no registered instance"},
      {"empty", "", ""},
      {"quotes and backslashes", R"(unknown command "x" for "C:\dir")", R"(unknown command "x" for "C:\dir")"},
      {"printable unicode", "héllo → ✓", "héllo → ✓"},
      {"escape sequence", "denied \x1b[31mred\x1b[0m", R"(denied \x1b[31mred\x1b[0m)"},
      {"nul", std::string("a\0b", 3), R"(a\x00b)"},
      {"line breaks", "one\ntwo\r\nthree", R"(one\ntwo\r\nthree)"},
      {"tab and bell", "a\tb\a", R"(a\tb\a)"},
      {"delete", "a\x7f", R"(a\x7f)"},
      {"invalid utf-8", "a\xff\xc3", R"(a\xff\xc3)"},
      {"c1 control", "a\u0085b", R"(a\u0085b)"},
      {"bidi override", "a\u202eb", R"(a\u202eb)"},
      {"no-break space", "a\u00a0b", R"(a\u00a0b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayText(c.text), c.shown);
  }
}

TEST(DisplayText, MasksRememberedSecretsBeforeAnythingElse) {
  base::secrets::remember("display-secret-4242");
  EXPECT_EQ(displayText("status 500: Authorization: Bearer display-secret-4242\x1b[0m"),
            R"(status 500: Authorization: Bearer [redacted]\x1b[0m)");
  // The cut comes after the mask, so no piece of a secret survives at an edge.
  const std::string around = repeat("x", 1010) + "display-secret-4242" + repeat("y", 3000);
  // After 1010 x's the 1016-byte head has room for six bytes of the mask.
  EXPECT_EQ(displayText(around), repeat("x", 1010) + "[redac" + kCut + repeat("y", 1016));
}

TEST(DisplayText, LongTextsKeepWholeCharactersOfHeadAndTail) {
  // 2048 bytes shown: the bound, kept whole.
  const std::string fits = repeat("z", 2048);
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // A side falls short of 1016 bytes when the next unit does not fit whole: after 1015 a's a
  // four-byte escape would reach 1019, and a 339th euro sign would reach 1017. The 600 raw escape
  // bytes show as 2400, so they are cut too.
  const Case cases[] = {
      {"at the bound", fits, fits},
      {"one byte over", repeat("z", 2049), repeat("z", 1016) + kCut + repeat("z", 1016)},
      {"a 100,000-digit number", "invalid duration \"" + repeat("9", 100000) + "\"",
       "invalid duration \"" + repeat("9", 998) + kCut + repeat("9", 1015) + "\""},
      {"2 MiB between an escape and a nul", "\x1b" + repeat("a", 2 << 20) + std::string(1, '\0'),
       "\\x1b" + repeat("a", 1012) + kCut + repeat("a", 1012) + "\\x00"},
      {"an escape is never split", repeat("a", 1015) + "\x1b" + repeat("b", 3000),
       repeat("a", 1015) + kCut + repeat("b", 1016)},
      {"short raw, long shown", repeat("\x1b", 600), repeat("\\x1b", 254) + kCut + repeat("\\x1b", 254)},
      {"two-byte characters", "a" + repeat("é", 2000), "a" + repeat("é", 507) + kCut + repeat("é", 508)},
      {"a tail starting inside a character", repeat("€", 1000) + "a", repeat("€", 338) + kCut + repeat("€", 338) + "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = displayText(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), logging::kMaxDisplayBytes);
  }
}

}  // namespace
