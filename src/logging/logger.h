// The process logger: every component logs through logf. Records go as text
// lines to standard error at the process level and, while a Solvy sink is
// attached (runner serve only), are also shipped from INFO up. Logging never
// fails towards its caller and never waits for the network.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "logging/handler.h"
#include "logging/level.h"
#include "logging/text_handler.h"

namespace solvy {
class Sink;
}  // namespace solvy

namespace logging {

// Sets the level to INFO and makes the process logger over text lines to
// output. Called once while the command tree is set up (tests call it again
// to capture lines). Before it, records go to standard error all the same.
// A sink still attached is detached, not closed.
void Init(Output output = standardErrorOutput());

// Formats the message printf-style (the verbs of base/format.h) and logs it
// at level with no attributes. Nothing is formatted when no handler wants
// the level.
template <class... A>
void logf(Level level, std::string_view format, const A&... args);

// Logs message at level with attrs, in order.
void log(Level level, std::string message, std::vector<Attr> attrs = {});

// The plain line logger: each write becomes one INFO record whose message is
// text less one trailing line feed; plainf adds the line feed when missing.
void plainWrite(std::string_view text);
template <class... A>
void plainf(std::string_view format, const A&... args);

// From now on records of INFO and above also go to sink. Does nothing for a
// null sink or before Init. Set and cleared by the thread that runs runner
// serve, before its workers start and after they end.
void AttachSolvy(std::shared_ptr<solvy::Sink> sink);

// Detaches the sink and closes it (its final batches go out, within its
// bound), then warns on standard error when records or metrics were lost:
//   level=WARN msg="solvy shipping incomplete" shipped_logs=.. shipped_metrics=..
//   dropped_logs=.. dropped_metrics=.. failed_flushes=..
// Does nothing when no sink is attached.
void FlushSolvy();

// The attached sink, or nullptr.
std::shared_ptr<solvy::Sink> attachedSink();

// ---- implementation details ----

namespace detail {
// A quick check before any formatting; the handlers decide.
bool mayLog(Level level);
void logMessage(Level level, std::string message);
}  // namespace detail

template <class... A>
void logf(Level level, std::string_view format, const A&... args) {
  if (!detail::mayLog(level)) return;
  detail::logMessage(level, base::sprintf(format, args...));
}

template <class... A>
void plainf(std::string_view format, const A&... args) {
  if (!detail::mayLog(Level::Info)) return;
  std::string text = base::sprintf(format, args...);
  if (!text.ends_with('\n')) text += '\n';
  plainWrite(text);
}

}  // namespace logging
