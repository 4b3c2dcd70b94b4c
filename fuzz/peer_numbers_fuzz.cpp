// Arbitrary bytes as the numbers and times a peer sends that become
// durations, deadlines and offsets: three integers, then a text. Each rule
// saturates or refuses, never wraps: a positive count never gives a duration
// of zero or less, a larger count never a shorter one, a span is within a
// size exactly when the wide sum says so, a sandbox call's budget is the
// bounded one, and a transfer expiry far in the future reads as the latest
// time, never as a past one.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/saturating.h"
#include "base/timefmt.h"
#include "runner/transfer_url.h"
#include "runnertools/policy.h"
#include "runnertools/server.h"

namespace {

using base::Duration;

void check(bool condition) {
  if (!condition) std::abort();
}

int64_t readInt(const uint8_t* data, size_t size, size_t at) {
  uint64_t value = 0;
  if (at + 8 <= size) std::memcpy(&value, data + at, 8);
  return static_cast<int64_t>(value);
}

void checkSeconds(int64_t a, int64_t b) {
  const Duration da = base::saturatingSeconds(a);
  check((a > 0) == (da > Duration::zero()) && (a < 0) == (da < Duration::zero()));
  if (a <= b) check(da <= base::saturatingSeconds(b));
  const __int128 exact = static_cast<__int128>(a) * 1'000'000'000;
  if (exact <= std::numeric_limits<int64_t>::max() && exact >= std::numeric_limits<int64_t>::min()) {
    check(da.count() == static_cast<int64_t>(exact));
  }
  const Duration fallback = std::chrono::seconds(30);
  const Duration interval = base::saturatingSecondsOr(a, fallback);
  check(interval > Duration::zero() && interval == (a > 0 ? da : fallback));
  // A deadline that far ahead of a time point is never before it.
  const base::Clock::time_point now = base::Clock::now();
  const auto deadline = base::saturatingAdd(now, interval);
  check(deadline > now);
  const auto moved = base::saturatingAdd(now, da);
  check(a >= 0 ? moved >= now : moved < now);
  const std::chrono::sys_seconds t{std::chrono::seconds(a)};
  const auto point = base::saturatingTimePoint(t);
  check((a > 0) == (point.time_since_epoch() > Duration::zero()));
  if (a <= b) check(point <= base::saturatingTimePoint(std::chrono::sys_seconds{std::chrono::seconds(b)}));
}

void checkSpan(int64_t offset, int64_t length, int64_t size) {
  const auto o = static_cast<uint64_t>(offset), l = static_cast<uint64_t>(length), s = static_cast<uint64_t>(size);
  check(base::spanWithin(o, l, s) == (static_cast<unsigned __int128>(o) + l <= s));
}

class NoTools final : public runnertools::ToolHandler {
 public:
  const runnertools::Policy& policy() const override { return policy_; }
  std::expected<base::json::Value, runnertools::ResponseError> execute(const base::Context&, std::string_view,
                                                                       std::string_view) override {
    return std::unexpected(runnertools::kUnknownTool.toResponseError());
  }

 private:
  runnertools::Policy policy_;
};

void checkSandboxBudget(int64_t seconds) {
  static const auto server =
      *runnertools::Server::create("fuzz-token-0123456789abcdef-0123456789", std::make_shared<NoTools>());
  runnertools::Request request;
  request.ToolName = "sandbox.run";
  request.Arguments = base::json::Value::object({{"timeout_s", seconds}});
  const Duration budget = server->callBudget(request);
  const Duration want =
      seconds <= 0 ? Duration(std::chrono::seconds(360)) : std::chrono::seconds(std::min<int64_t>(seconds, 900) + 60);
  check(budget == want);
}

// The year the text names in either accepted form, or -1.
int textYear(std::string_view text) {
  std::string_view digits;
  if (text.size() >= 29 && text.substr(3, 2) == ", ") {
    digits = text.substr(12, 4);
  } else if (text.size() >= 20 && text[4] == '-') {
    digits = text.substr(0, 4);
  } else {
    return -1;
  }
  int year = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    year = year * 10 + (c - '0');
  }
  return year;
}

void checkExpiry(std::string_view text) {
  const auto t = runner::parseArtifactTime(base::json::Value(std::string(text)));
  if (!t) return;
  const int year = textYear(text);
  if (year < 0) return;
  // A day of margin on each side for the zone offset.
  if (year >= 2263) check(*t == base::SystemTime::max());
  if (year >= 1679 && year <= 2261) check(*t > base::SystemTime::min() && *t < base::SystemTime::max());
  if (year <= 1676) check(*t == base::SystemTime::min());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t a = readInt(data, size, 0), b = readInt(data, size, 8), c = readInt(data, size, 16);
  checkSeconds(a, b);
  checkSeconds(b, a);
  checkSpan(a, b, c);
  checkSandboxBudget(a);
  if (size > 24) checkExpiry(std::string_view(reinterpret_cast<const char*>(data) + 24, size - 24));
  return 0;
}
