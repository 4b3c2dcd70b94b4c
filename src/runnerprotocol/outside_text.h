// The one way a text that came from outside (a child's output, a peer's
// answer, a stored text) leaves the runner: sent, stored, shown by a command
// or logged. It is redacted before it is cut, never the other way round: a
// piece of a secret left by a cut no longer looks like one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runnerprotocol {

// Where the text goes. The operator's log on this machine keeps URLs and
// paths (RedactCredentials): the address that failed tells a mistyped one
// from a refused key. What is sent, stored or printed by a command loses
// them too (RedactSecrets).
enum class Sink { Log, Outside };

// Which part of a longer text is kept: its start, its end (where a failing
// command says why), or both around the marker.
enum class Keep { Head, Tail, HeadAndTail };

// Longer than any secret or credential the redaction looks for, so that one
// cut by the edge of a window never reaches the part that is kept.
inline constexpr size_t kOutsideTextMargin = 4096;

struct OutsideText {
  size_t bound = 0;
  Sink sink = Sink::Outside;
  Keep keep = Keep::Head;
  // Trimmed, every run of white space one blank.
  bool oneLine = false;
};

// Marks where a kept tail or a kept head and tail lost text.
inline constexpr std::string_view kTailCutMarker = "...(truncated) ";
inline constexpr std::string_view kMiddleCutMarker = " ...(truncated) ";

// text redacted for how.sink, folded when how.oneLine, then at most
// how.bound bytes, cut between UTF-8 characters: a head is cut silently, a
// tail begins with kTailCutMarker, head and tail hold kMiddleCutMarker
// between them (markers included in the bound).
//
// Only how.bound + kOutsideTextMargin bytes from each kept end are read, so
// the cost follows the bound and not the text. A run without blanks that the
// edge of such a window cuts is dropped whole (it may be the rest of a URL
// whose scheme lies outside); a window that is one such run becomes
// "[redacted]".
std::string outsideText(std::string_view text, const OutsideText& how);

}  // namespace runnerprotocol
