// The core API's endpoints on a loopback HttpServer: the runtime token with
// scripted answers per agent session, and the environment build evidence
// upload; every request recorded by the server.
#pragma once

#include <string>
#include <string_view>

#include "fakes/http_server.h"
#include "fakes/tls_storage.h"

namespace fakes {

// "/api/app/agents/sessions/<session>/runtime-token" (session as escaped).
std::string runtimeTokenPath(std::string_view session);

// A 200 answer with {"token": token, "token_type": tokenType}.
Reply runtimeTokenReply(std::string_view token, std::string_view tokenType = "Agent");

// The evidence endpoints of build build-1: an upload session for storage's
// "/evidence/object-1" (object "object-1"), and a confirmation that echoes
// the digest and size the request announced. storage must outlive core.
void serveEnvironmentEvidence(HttpServer& core, const TlsStorage& storage);

}  // namespace fakes
