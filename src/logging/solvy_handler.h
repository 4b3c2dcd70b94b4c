// Ships the records of INFO and above to a Solvy sink as "runner" records of
// the service "quarnel-sabrel". Their context is the process's correlation
// and static fields, then the attributes (a later key replaces an earlier
// one, correlation fields included). The message and text attributes are
// masked (base/secrets.h) before they leave.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "logging/handler.h"
#include "solvy/sink.h"

namespace logging {

class SolvyHandler final : public Handler {
 public:
  // REQUIRES: sink is not null.
  explicit SolvyHandler(std::shared_ptr<solvy::Sink> sink);

  bool enabled(Level level) const override;
  // Hands the record to the sink, which never waits.
  void handle(const Record& record) const override;
  std::shared_ptr<const Handler> withAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> withGroup(std::string_view name) const override;

 private:
  std::shared_ptr<solvy::Sink> sink_;
  std::vector<Attr> attrs_;  // keys already under the group of their time
  std::string group_;        // "a.b." prefix of later keys
};

// An attribute value as it goes into a context: texts, booleans and numbers
// as themselves, a duration as its nanoseconds.
base::json::Value toJSON(const AttrValue& value);

}  // namespace logging
