// The core API's runtime-token endpoint on a loopback HttpServer: scripted
// answers per agent session, every request recorded by the server.
#pragma once

#include <string>
#include <string_view>

#include "fakes/http_server.h"

namespace fakes {

// "/api/app/agents/sessions/<session>/runtime-token" (session as escaped).
std::string runtimeTokenPath(std::string_view session);

// A 200 answer with {"token": token, "token_type": tokenType}.
Reply runtimeTokenReply(std::string_view token, std::string_view tokenType = "Agent");

}  // namespace fakes
