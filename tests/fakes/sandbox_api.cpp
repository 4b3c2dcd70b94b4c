/*
 * Builds the paths and JSON replies that tests use to script sandbox execution endpoints on a fake
 * HTTP server.
 */
#include "fakes/sandbox_api.h"

namespace fakes {

std::string sandboxExecutionPath(std::string_view execution, std::string_view suffix) {
  return "/api/app/runners/sandbox-executions/" + std::string(execution) + "/" + std::string(suffix);
}

Reply sandboxReply(std::string body, int status) {
  Reply reply = Reply::json(status, std::move(body));
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

}  // namespace fakes
