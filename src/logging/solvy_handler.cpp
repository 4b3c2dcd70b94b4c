/*
 * Converts a log record to the sink's own form and hands it over. Handlers are not changed once
 * built: withAttrs and withGroup alter a copy that shares the same sink.
 */
#include "logging/solvy_handler.h"

#include "base/secrets.h"
#include "solvy/correlation.h"

namespace logging {

base::json::Value toJSON(const AttrValue& value) {
  return std::visit(
      [](const auto& v) -> base::json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, base::Duration>) {
          // A duration goes out as a plain integer: 2ms becomes 2000000.
          return static_cast<int64_t>(v.count());
        } else {
          return v;
        }
      },
      value.get());
}

namespace {

// Text that came back from a remote may hold a credential we sent.
base::json::Value maskedJSON(const AttrValue& value) {
  // get_if yields null for a value that is not text, and such values skip the masking.
  if (const auto* text = std::get_if<std::string>(&value.get())) return base::secrets::mask(*text);
  return toJSON(value);
}

}  // namespace

SolvyHandler::SolvyHandler(std::shared_ptr<solvy::Sink> sink) : sink_(std::move(sink)) {}

bool SolvyHandler::enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(Level::Info); }

void SolvyHandler::handle(const Record& record) const {
  solvy::LogRecord out;
  out.source = "runner";
  out.service = "quarnel-sabrel";
  out.level = shippedLevelName(record.level);
  out.message = base::secrets::mask(record.message);
  out.context = solvy::Context();
  // These keys got their prefix in withAttrs, so group_ must not be added again.
  for (const Attr& attr : attrs_) out.context.insert_or_assign(attr.key, maskedJSON(attr.value));
  for (const Attr& attr : record.attrs) {
    // With an empty key only the prefix would remain as the name, such as "a.".
    if (attr.key.empty()) continue;
    out.context.insert_or_assign(group_ + attr.key, maskedJSON(attr.value));
  }
  sink_->Log(std::move(out));
}

std::shared_ptr<const Handler> SolvyHandler::withAttrs(std::vector<Attr> attrs) const {
  auto copy = std::make_shared<SolvyHandler>(*this);
  for (Attr& attr : attrs) {
    if (attr.key.empty()) continue;
    // The prefix is fixed at this moment: "x" added under group "a" stays "a.x" when a later
    // withGroup("b") makes the prefix "a.b.".
    attr.key = group_ + attr.key;
    copy->attrs_.push_back(std::move(attr));
  }
  return copy;
}

std::shared_ptr<const Handler> SolvyHandler::withGroup(std::string_view name) const {
  auto copy = std::make_shared<SolvyHandler>(*this);
  if (!name.empty()) copy->group_ += std::string(name) + ".";
  return copy;
}

}  // namespace logging
