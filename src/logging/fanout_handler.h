// One record to several handlers, in order: in practice the standard-error
// lines first and the Solvy shipping second.
#pragma once

#include <memory>
#include <vector>

#include "logging/handler.h"

namespace logging {

class FanoutHandler final : public Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<const Handler>> children);

  // True when any child is.
  bool enabled(Level level) const override;
  // Each child enabled at the record's level gets it, in order.
  void handle(const Record& record) const override;
  // Derive every child the same way.
  std::shared_ptr<const Handler> withAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> withGroup(std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<const Handler>> children_;
};

}  // namespace logging
