// A message channel whose reader learns who sent each message: a pair of
// SOCK_SEQPACKET sockets with SO_PASSCRED on the reading end, so that the
// kernel stamps every message with its sender's pid, which a sender without
// CAP_SYS_ADMIN cannot choose. A reader trusts the pid, never the text.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/files.h"
#include "base/result.h"

namespace base {

struct StampedChannel {
  UniqueFd reader;  // stamps what it receives; close-on-exec
  UniqueFd writer;  // for the sender; close-on-exec, above descriptor 2
};

// Errors: "socketpair: <reason>", "setsockopt: <reason>".
[[nodiscard]] Result<StampedChannel> makeStampedChannel();

// One message and the pid the kernel stamped it with (0 when it came
// without a stamp).
struct StampedMessage {
  std::string text;
  pid_t sender = 0;
};

enum class ReceiveMode {
  Wait,     // blocks until a message or the end
  Pending,  // only what is already there
};

// The next message on reader; nothing once every writer is gone, on an
// error, or (Pending) when none is waiting. A message of any size is read
// whole; an empty one is a message too.
std::optional<StampedMessage> receiveStamped(int reader, ReceiveMode mode);

}  // namespace base
