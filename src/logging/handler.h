// Log records and the handlers that write or ship them. A handler says
// whether it wants a level, handles a record (never failing towards the
// caller), and derives copies that add attributes or a key group.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/timefmt.h"
#include "logging/level.h"

namespace logging {

// An attribute's plain value.
class AttrValue {
 public:
  using Variant = std::variant<std::string, bool, int64_t, uint64_t, double, base::Duration>;

  AttrValue(const char* s) : v_(std::string(s ? s : "")) {}
  AttrValue(std::string_view s) : v_(std::string(s)) {}
  AttrValue(std::string s) : v_(std::move(s)) {}
  AttrValue(bool b) : v_(b) {}
  AttrValue(int i) : v_(static_cast<int64_t>(i)) {}
  AttrValue(long i) : v_(static_cast<int64_t>(i)) {}
  AttrValue(long long i) : v_(static_cast<int64_t>(i)) {}
  AttrValue(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  AttrValue(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  AttrValue(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  AttrValue(double d) : v_(d) {}
  template <class Rep, class Period>
  AttrValue(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<base::Duration>(d)) {}

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  AttrValue value;
};

struct Record {
  base::SystemTime time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

// Implementations are immutable and safe from any thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  // Errors of the output are the handler's own business.
  virtual void handle(const Record& record) const = 0;
  // A copy whose records carry attrs after the ones it already adds.
  virtual std::shared_ptr<const Handler> withAttrs(std::vector<Attr> attrs) const = 0;
  // A copy that puts later attribute keys under name ("name.key"); an empty
  // name changes nothing.
  virtual std::shared_ptr<const Handler> withGroup(std::string_view name) const = 0;
};

}  // namespace logging
