// The forms a peer may alter a secret into on its way back, undone: what a
// remembered value is matched against, so that an echoed credential is
// found whether it came back escaped, encoded or broken over lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::secrets {

// A text as a peer may have altered a secret it echoes: ASCII lower-cased;
// %XX (also encoded again, %25XX), JSON escapes (\/, \", \\, \uXXXX, also
// escaped again as \\n, \\") and HTML character references (&#47;, &#x2F;,
// &amp;) decoded where they give an ASCII byte; line breaks (raw, U+2028,
// U+2029, or encoded in any of those ways) dropped with the blanks, the
// no-break space among them, that indent the next line. Each byte of bytes
// remembers where its source began in the text and how many bytes that was
// (begins, widths; empty when positions were not asked for), so that a
// match maps back onto the original text.
struct Folded {
  std::string bytes;
  std::vector<uint32_t> begins;
  std::vector<uint8_t> widths;
};

enum class Positions { Keep, Drop };

// REQUIRES: text.size() fits in 32 bits when positions are kept.
Folded fold(std::string_view text, Positions positions);

}  // namespace base::secrets
