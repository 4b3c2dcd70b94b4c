/*
 * Passes each log record on to a fixed list of child handlers, which may want different levels.
 * Deriving makes a new fanout over derived children and leaves this one as it was.
 */
#include "logging/fanout_handler.h"

#include <algorithm>

namespace logging {

FanoutHandler::FanoutHandler(std::vector<std::shared_ptr<const Handler>> children) : children_(std::move(children)) {}

bool FanoutHandler::enabled(Level level) const {
  return std::ranges::any_of(children_, [&](const auto& child) { return child->enabled(level); });
}

void FanoutHandler::handle(const Record& record) const {
  for (const auto& child : children_) {
    // The fanout is enabled when one child is, and a child's handle need not test the level again,
    // so each is asked here.
    if (child->enabled(record.level)) child->handle(record);
  }
}

std::shared_ptr<const Handler> FanoutHandler::withAttrs(std::vector<Attr> attrs) const {
  std::vector<std::shared_ptr<const Handler>> derived;
  // attrs is copied for each child; moving it would leave later children with none.
  for (const auto& child : children_) derived.push_back(child->withAttrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(derived));
}

std::shared_ptr<const Handler> FanoutHandler::withGroup(std::string_view name) const {
  std::vector<std::shared_ptr<const Handler>> derived;
  for (const auto& child : children_) derived.push_back(child->withGroup(name));
  return std::make_shared<FanoutHandler>(std::move(derived));
}

}  // namespace logging
