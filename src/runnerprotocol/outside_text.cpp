#include "runnerprotocol/outside_text.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "runnerprotocol/redaction.h"

namespace runnerprotocol {
namespace {

constexpr std::string_view kHidden = "[redacted]";
// The most of a text a tail's window grows to: its cost stays bounded.
constexpr size_t kMaxOutsideWindow = size_t{1} << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string redact(std::string_view text, Sink sink) {
  return sink == Sink::Log ? RedactCredentials(text) : RedactSecrets(text);
}

// Every run of white space one blank, none at either end.
std::string foldSpace(std::string_view s) {
  std::string out;
  bool pendingBlank = false;
  for (size_t i = 0; i < s.size();) {
    const auto d = base::utf8::decode(s, i);
    if (d.valid && base::isUnicodeSpace(d.rune)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

// The first `size` bytes of text, less a run the window's edge cuts.
std::string_view headWindow(std::string_view text, size_t size) {
  if (text.size() <= size) return text;
  std::string_view window = text.substr(0, size);
  if (isBlank(text[size])) return window;
  while (!window.empty() && !isBlank(window.back())) window.remove_suffix(1);
  return window;
}

// The last `size` bytes of text, less a run the window's edge cuts.
std::string_view tailWindow(std::string_view text, size_t size) {
  if (text.size() <= size) return text;
  std::string_view window = text.substr(text.size() - size);
  if (isBlank(text[text.size() - size - 1])) return window;
  while (!window.empty() && !isBlank(window.front())) window.remove_prefix(1);
  return window;
}

// The window redacted; "[redacted]" when a window cut from a longer text
// keeps nothing but blanks (it was all one cut run).
std::string redactedWindow(std::string_view window, bool windowed, const OutsideText& how) {
  std::string out = redact(window, how.sink);
  if (how.oneLine) out = foldSpace(out);
  if (windowed && base::trimSpace(out).empty()) out = std::string(kHidden);
  return out;
}

// The last `max` bytes of s, begun at a character.
std::string_view lastBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t begin = s.size() - max;
  while (begin < s.size() && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) ++begin;
  return s.substr(begin);
}

std::string_view trimmedIf(std::string_view s, bool trim) { return trim ? base::trimSpace(s) : s; }

std::string keptHead(std::string_view text, const OutsideText& how) {
  const size_t size = how.bound + kOutsideTextMargin;
  const std::string_view window = headWindow(text, size);
  const std::string out = redactedWindow(window, text.size() > size, how);
  return std::string(trimmedIf(base::cutAtCharBoundary(out, how.bound), how.oneLine));
}

// The last `keep` bytes of text redacted, from a window that grows until
// what it kept after redaction (and folding) leaves kOutsideTextMargin
// bytes before them, up to kMaxOutsideWindow: a value whose name or scheme
// lies before the window must not be pulled into the cut by what redaction
// took out behind it. A run the final cut splits goes whole, as one the
// window's edge splits does. Nothing left is "[redacted]". cut says whether
// anything was left out.
std::string tailOf(std::string_view text, size_t keep, const OutsideText& how, bool& cut) {
  size_t size = keep + kOutsideTextMargin;
  std::string out;
  bool windowed = false;
  for (;;) {
    const std::string_view window = tailWindow(text, size);
    windowed = text.size() > size;
    out = redactedWindow(window, windowed, how);
    if (!windowed || out.size() >= keep + kOutsideTextMargin || size >= kMaxOutsideWindow) break;
    size = std::min(size * 2, kMaxOutsideWindow);
  }
  cut = windowed || out.size() > keep;
  if (!cut) return out;
  size_t begin = out.size() > keep ? out.size() - keep : 0;
  // Where the window could not grow enough, its margin is never kept.
  if (windowed) begin = std::max(begin, std::min(out.size(), kOutsideTextMargin));
  if (begin > 0 && !isBlank(out[begin - 1])) {
    while (begin < out.size() && !isBlank(out[begin])) ++begin;
  }
  while (begin < out.size() && (static_cast<unsigned char>(out[begin]) & 0xC0) == 0x80) ++begin;
  std::string kept = out.substr(begin);
  if (base::trimSpace(kept).empty()) kept = std::string(kHidden.substr(0, std::min(keep, kHidden.size())));
  return kept;
}

std::string keptTail(std::string_view text, const OutsideText& how) {
  if (how.bound <= kTailCutMarker.size()) {
    bool cut = false;
    return tailOf(text, how.bound, how, cut);
  }
  bool cut = false;
  std::string kept = tailOf(text, how.bound, how, cut);
  if (!cut) return kept;
  kept = tailOf(text, how.bound - kTailCutMarker.size(), how, cut);
  return std::string(kTailCutMarker) + std::string(trimmedIf(kept, how.oneLine));
}

std::string keptHeadAndTail(std::string_view text, const OutsideText& how) {
  if (how.bound <= kMiddleCutMarker.size()) return keptHead(text, how);
  const size_t half = (how.bound - kMiddleCutMarker.size()) / 2;
  const size_t size = half + kOutsideTextMargin;
  if (text.size() <= 2 * size) {
    const std::string out = redactedWindow(text, false, how);
    if (out.size() <= how.bound) return out;
    return std::string(trimmedIf(base::cutAtCharBoundary(out, half), how.oneLine)) + std::string(kMiddleCutMarker) +
           std::string(trimmedIf(lastBytes(out, half), how.oneLine));
  }
  const std::string_view headPart = headWindow(text, size);
  const std::string head = redactedWindow(headPart, true, how);
  bool cut = false;
  const std::string tail = tailOf(text, half, how, cut);
  return std::string(trimmedIf(base::cutAtCharBoundary(head, half), how.oneLine)) + std::string(kMiddleCutMarker) +
         std::string(trimmedIf(tail, how.oneLine));
}

}  // namespace

std::string outsideText(std::string_view text, const OutsideText& how) {
  switch (how.keep) {
    case Keep::Head: return keptHead(text, how);
    case Keep::Tail: return keptTail(text, how);
    case Keep::HeadAndTail: return keptHeadAndTail(text, how);
  }
  return keptHead(text, how);
}

}  // namespace runnerprotocol
