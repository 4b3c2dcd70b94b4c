// The core API's sandbox execution endpoints on a loopback HttpServer: paths
// and the answers the runner accepts (200, "Cache-Control: no-store").
#pragma once

#include <string>
#include <string_view>

#include "fakes/http_server.h"

namespace fakes {

// "/api/app/runners/sandbox-executions/<execution>/<suffix>".
std::string sandboxExecutionPath(std::string_view execution, std::string_view suffix);

// A JSON answer marked no-store.
Reply sandboxReply(std::string body, int status = 200);

}  // namespace fakes
