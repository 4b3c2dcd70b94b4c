// The credentials this process holds (the API key, the control token, every
// bearer token it sent), remembered so that text which came back from a
// remote can be shown or shipped without them: a peer that echoes a
// credential into an error must not put it into a log line, the "Error:"
// line or a shipped record.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace base::secrets {

// Shorter values are not remembered: masking them would eat ordinary words.
inline constexpr size_t kMinBytes = 8;

// What each masked stretch of text becomes.
inline constexpr std::string_view kMarker = "[redacted]";

// At most this many values are remembered; past it, the one remembered
// least recently is forgotten first.
inline constexpr size_t kMaxRemembered = 1024;

// Remembers value, byte for byte, until kMaxRemembered values remembered
// after it push it out (remembering it again makes it the newest); an
// empty or short value is ignored. Safe from any thread.
void remember(std::string_view value);

// Forgets value at once (its bytes are overwritten): for a credential whose
// holder has ended, which nothing can echo any more. Safe from any thread.
void forget(std::string_view value);

// text with every occurrence of a remembered value replaced by kMarker;
// occurrences that overlap become one marker. A value altered on its way
// back is found too (base/secret_forms.h: in another ASCII case, %-encoded,
// JSON-escaped, as HTML references, or broken over lines); the marker then
// covers the altered stretch. One pass over the text finds them all, however
// many values are remembered. Safe from any thread; costs one atomic load
// while nothing is remembered.
std::string mask(std::string_view text);

// Values handed to a child (its environment) are masked down to this size:
// a short database password is still a secret.
inline constexpr size_t kMinValueBytes = 4;

// mask(text), with every occurrence of one of values masked too; values
// shorter than kMinValueBytes are passed over.
std::string mask(std::string_view text, const std::vector<std::string>& values);

// Overwrites the bytes of a secret the process is done with, in a way the
// optimizer keeps, and empties it.
void wipe(std::string& secret);

// Wipes the strings it was given when it goes out of scope, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::initializer_list<std::string*> secrets) : secrets_(secrets) {}
  ~WipeOnExit() {
    for (std::string* s : secrets_) wipe(*s);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::string*> secrets_;
};

}  // namespace base::secrets
