// `hook redirect [uuid]`: polls the relay for the events captured for one
// redirect, replays each to the local target (or the batch's forward URL),
// acknowledges every outcome with bounded jittered retries, and runs until
// an interrupt or terminate signal.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>
#include <optional>
#include <random>

#include "api/client.h"
#include "auth/token_source.h"
#include "base/http.h"
#include "base/saturating.h"
#include "base/signals.h"
#include "base/strings.h"
#include "cmd/hook_commands.h"
#include "exitcode/exitcode.h"
#include "forwarder/forwarder.h"
#include "logging/logger.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;
using logging::Level;

// Polls for captured events on a fixed schedule, replays them one at a time and reports each
// outcome back. The parsed flags are range-checked, then copied into a Relay whose run loop sleeps
// until the nearest tick. A due poll tick takes a batch through pollCycle, relayEvent and
// acknowledge, which hand Continue or Stop back up to the loop. Polling, replaying and
// acknowledging share one thread, so a slow target delays the next poll and the metrics line.
// Cancelling the context is what ends the loop.
struct RedirectFlags {
  base::Duration pollInterval = 5s;
  int64_t pollLimit = 10;
  base::Duration forwardTimeout = 30s;
  int64_t ackRetries = 3;
  base::Duration metricsInterval = 1min;
  bool forceLocal = false;
};

// The parser has checked only the syntax of the values, so the ranges are checked here and the
// first bad flag is the one named. Later code relies on them: Ticker::take divides by its
// interval, and acknowledge needs at least one attempt. A zero metrics interval passes because run
// then builds no ticker for it.
base::Result<> validateRedirectFlags(const RedirectFlags& flags) {
  const auto usage = [](const char* text) { return base::fail(exitcode::make(exitcode::kUsage, base::Error(text))); };
  if (flags.pollInterval <= 0s) return usage("--poll-interval must be > 0");
  if (flags.pollLimit < 1 || flags.pollLimit > 100) return usage("--poll-limit must be between 1 and 100");
  if (flags.forwardTimeout <= 0s) return usage("--forward-timeout must be > 0");
  if (flags.ackRetries < 0) return usage("--ack-retries must be >= 0");
  if (flags.metricsInterval < 0s) return usage("--metrics-interval must be >= 0");
  return {};
}

// Ticks at start + k × interval; ticks that fall due while the loop is busy
// collapse into one, as a ticker with a one-slot channel delivers them.
class Ticker {
 public:
  // The first tick is one interval after construction, so the first poll waits too. origin_ must
  // stay declared before next_, whose initializer reads it.
  explicit Ticker(base::Duration interval)
      : origin_(base::Clock::now()), interval_(interval), next_(base::saturatingAdd(origin_, interval)) {}
  base::Clock::time_point next() const { return next_; }
  bool due(base::Clock::time_point now) const { return now >= next_; }
  // Takes the pending tick; the next one is the first due after now. Huge
  // intervals clamp to the clock's far future instead of overflowing.
  void take(base::Clock::time_point now) {
    // The division drops the part of an interval already begun, and the 1 added moves strictly
    // past now. With a 5s interval and now 12s after the origin, 12 / 5 + 1 gives 3, so the next
    // tick is at 15s; at exactly 10s it is also 15s.
    const int64_t ticks = (now - origin_) / interval_ + 1;
    // Counting from the origin rather than from now keeps late wake-ups from shifting the
    // schedule.
    next_ = base::saturatingAdd(origin_, base::saturatingMultiply(interval_, ticks));
  }

 private:
  base::Clock::time_point origin_;
  base::Duration interval_;
  base::Clock::time_point next_;
};

// The wait before acknowledgement attempt n + 1: uniform below
// 500ms × 2^(n-1), at most 30s.
base::Duration ackBackoff(int64_t failedAttempt) {
  // failedAttempt starts at 1. Attempts 1 to 6 give bounds of 500ms to 16s; the seventh would give
  // 32s, so from there on the bound is 30s. The test also keeps the shift small however high the
  // attempt count goes.
  const base::Duration bound =
      failedAttempt - 1 < 6 ? base::Duration(500ms) * (int64_t{1} << (failedAttempt - 1)) : base::Duration(30s);
  // Seeded once and kept between calls. The generator has no lock, so calls from several threads
  // would need one.
  static std::mt19937_64 jitter{std::random_device{}()};
  // The distribution includes both ends, hence the 1 taken off the bound; a wait of zero is
  // possible.
  return base::Duration(std::uniform_int_distribution<int64_t>(0, bound.count() - 1)(jitter));
}

enum class Next { Continue, Stop };

// Keeps a reference to the client, which must outlive it, but its own copies of the strings and
// flags. The totals are plain integers, meant for the one thread that calls run.
class Relay {
 public:
  Relay(const api::Client& client, std::string redirectUUID, std::string localTarget, const RedirectFlags& flags)
      : client_(client), redirectUUID_(std::move(redirectUUID)), localTarget_(std::move(localTarget)), flags_(flags) {}

  // Runs until ctx is cancelled; never fails.
  void run(const base::Context& ctx) {
    Ticker poll(flags_.pollInterval);
    std::optional<Ticker> metrics;
    if (flags_.metricsInterval > 0s) metrics.emplace(flags_.metricsInterval);
    for (;;) {
      auto wakeAt = metrics ? std::min(poll.next(), metrics->next()) : poll.next();
      // The wait can be zero or negative when a tick fell due during the last cycle. A false
      // result means the context was cancelled.
      if (!ctx.sleep(wakeAt - base::Clock::now())) break;
      const auto now = base::Clock::now();
      // Handled before the poll, so that when both are due the summary does not wait for a whole
      // batch to be relayed.
      if (metrics && metrics->due(now)) {
        metrics->take(now);
        logging::logf(Level::Info, "[metrics] %d forwarded, %d failed (last %s)", forwarded_, failed_,
                      flags_.metricsInterval);
      }
      if (poll.due(now)) {
        // Taken before the cycle, so a cycle that outlasts the interval leaves one tick pending.
        // At 5s intervals, a poll taken at 5s whose cycle ends at 22s is followed by another at
        // once, then by one due at 25s.
        poll.take(now);
        if (pollCycle(ctx) == Next::Stop) return;
      }
    }
    logging::logf(Level::Info, "Stopping (totals: %d forwarded, %d failed)", forwarded_, failed_);
  }

 private:
  Next pollCycle(const base::Context& ctx) {
    auto batch = client_.PollEvents(ctx, redirectUUID_, flags_.pollLimit, 0);
    if (!batch) {
      const auto& err = batch.error();
      // Cancellation and timeouts are not logged as errors. Every poll failure returns Continue:
      // the next tick tries again, or the sleep in run notices the cancellation.
      if (!base::is(err, base::canceled()) && !base::http::isTimeout(err)) {
        logging::logf(Level::Error, "Poll failed: %s", api::logSafeText(err.text()));
      }
      return Next::Continue;
    }
    if (!batch->Events.empty()) {
      logging::logf(Level::Info, "Polled %d event(s)", batch->Events.size());
      for (const auto& event : batch->Events) logging::logf(Level::Debug, "[poll] %s", forwarder::describeEvent(event));
      if (!batch->ForwardURL.empty())
        logging::logf(Level::Debug, "[poll] using server-supplied forward_url for this batch");
    }
    for (const auto& event : batch->Events) {
      // Events go in batch order, each one finished before the next starts. Stop leaves the rest
      // of the batch neither replayed nor acknowledged.
      if (relayEvent(ctx, event, batch->ForwardURL) == Next::Stop) return Next::Stop;
    }
    return Next::Continue;
  }

  Next relayEvent(const base::Context& ctx, const api::Event& event, const std::string& forwardURL) {
    // The batch's forward URL wins over the local target unless --force-local is set. The replay
    // is not given ctx, only the forward timeout.
    const auto outcome = forwardURL.empty() || flags_.forceLocal
                             ? forwarder::Forward(localTarget_, flags_.forwardTimeout, event)
                             : forwarder::ForwardToURL(forwardURL, flags_.forwardTimeout, event);
    // Counted by the replay alone, whatever becomes of the acknowledgement.
    ++(outcome.Delivered ? forwarded_ : failed_);
    return acknowledge(ctx, event, outcome);
  }

  // At most --ack-retries + 1 attempts with jittered waits between them;
  // Stop when an interrupt comes during a wait.
  Next acknowledge(const base::Context& ctx, const api::Event& event, const forwarder::ForwardResult& outcome) {
    // An undelivered event is acknowledged with status 0, whatever status code the outcome holds.
    const int64_t status = outcome.Delivered ? outcome.StatusCode : 0;
    const std::string body = forwarder::TruncateBody(outcome.Body, forwarder::kDefaultTruncateLimit);
    logging::logf(Level::Debug, "[ack] request event=%s status=%d response_bytes=%d error_present=%t", event.UUID,
                  status, body.size(), !outcome.Error.empty());
    // The largest retry count stands for "without end" rather than overflowing.
    const int64_t attempts =
        flags_.ackRetries == std::numeric_limits<int64_t>::max() ? flags_.ackRetries : flags_.ackRetries + 1;
    // The loop ends only through its returns. With 3 retries attempts is 4, with waits after the
    // first three failures; with 0 retries there is a single attempt and no wait.
    for (int64_t attempt = 1;; ++attempt) {
      auto acked =
          client_.AcknowledgeEvent(ctx, redirectUUID_, event.UUID, status, body, outcome.ForwardedAt, outcome.Error);
      // The replay's outcome is logged at this point only, so an event whose acknowledgement never
      // succeeds shows up in the totals and the acknowledgement errors.
      if (acked) {
        if (outcome.Delivered) {
          logging::logf(Level::Info, "Forwarded %s %s -> %d", upperMethod(event.Method), event.UUID, status);
        } else {
          logging::logf(Level::Error, "Forward failed for %s: %s", event.UUID, api::logSafeText(outcome.Error));
        }
        return Next::Continue;
      }
      const std::string failure = api::logSafeText(acked.error().text());
      logging::logf(Level::Error, "Acknowledge attempt %d/%d failed for %s: %s", attempt, attempts, event.UUID,
                    failure);
      // Checked before the sleep, so the last failure is not followed by a useless wait. Giving up
      // returns Continue: one unacknowledged event does not end the relay.
      if (attempt == attempts) {
        logging::logf(Level::Error, "Acknowledge failed for %s after %d attempts: %s", event.UUID, attempts, failure);
        return Next::Continue;
      }
      if (!ctx.sleep(ackBackoff(attempt))) return Next::Stop;
    }
  }

  static std::string upperMethod(std::string method) { return base::toUpperASCII(method); }

  const api::Client& client_;
  const std::string redirectUUID_;
  const std::string localTarget_;
  const RedirectFlags flags_;
  int64_t forwarded_ = 0;
  int64_t failed_ = 0;
};

// Flags are checked before the configuration is read, and the UUID before a token is fetched. An
// argument takes precedence over the configured UUID. An interrupted relay counts as success.
base::Result<> runRedirect(Invocation& inv, const RedirectFlags& flags) {
  TRY(validateRedirectFlags(flags));
  auto cfg = TRY(loadHookConfig());
  const std::string redirectUUID = inv.args.empty() ? cfg.redirect_uuid : inv.args.front();
  if (redirectUUID.empty()) {
    return base::fail(exitcode::make(exitcode::kUsage, base::Error("redirect UUID required: set in config, "
                                                                   "QUARNEL_REDIRECT_UUID, or pass as argument "
                                                                   "(see 'hook list')")));
  }
  auto token = TRY(withExitCode(exitcode::kCredential, auth::GetAPIToken(&cfg)));
  const api::Client client(api::coreAPIBaseURL(cfg), token);
  const auto ctx = base::cancelOnSignals(base::Context::background());
  logging::logf(Level::Info, "Polling redirect %s -> %s (interval %s)", redirectUUID, api::logSafeURL(cfg.local_target),
                flags.pollInterval);
  Relay(client, redirectUUID, cfg.local_target, flags).run(ctx);
  return {};
}

}  // namespace

void registerHookRedirect(Tree& tree, CLI::App* hook) {
  // The flag callbacks keep plain references into this struct, and they run after this function
  // has returned. The handler's captured shared_ptr keeps it alive for as long as the tree holds
  // the command, and the handler reads it only after parsing has filled it in.
  auto flags = std::make_shared<RedirectFlags>();
  CLI::App* app =
      tree.add(hook, {.use = "redirect [redirect-uuid]",
                      .shortHelp = "Poll for webhook events and forward them to your local server",
                      .longHelp = "Poll the Quarnel API for pending webhook events for the given redirect,\n"
                                  "forward each event to your configured local target, then acknowledge "
                                  "the delivery.\nRun until interrupted (Ctrl+C).",
                      .args = ArgCount::atMost(1),
                      .run = [flags](Invocation& inv) { return runRedirect(inv, *flags); }});
  addDurationFlag(app, "--poll-interval", flags->pollInterval, "How often to poll for events");
  addIntFlag(app, "--poll-limit", flags->pollLimit, "Max events per poll (1-100)");
  addDurationFlag(app, "--forward-timeout", flags->forwardTimeout, "Timeout for forwarding to local server");
  addIntFlag(app, "--ack-retries", flags->ackRetries, "Retries for acknowledge API call on transient errors");
  addDurationFlag(app, "--metrics-interval", flags->metricsInterval,
                  "How often to emit a forwarded/failed summary line (0 disables)");
  app->add_flag("--force-local", flags->forceLocal,
                "Ignore server-supplied forward_url and always send to local_target");
}

}  // namespace cmd
