#include "fakes/core_api.h"

#include <nlohmann/json.hpp>

namespace fakes {

std::string runtimeTokenPath(std::string_view session) {
  return "/api/app/agents/sessions/" + std::string(session) + "/runtime-token";
}

Reply runtimeTokenReply(std::string_view token, std::string_view tokenType) {
  nlohmann::ordered_json body{{"token", token}, {"token_type", tokenType}};
  return Reply::json(200, body.dump());
}

}  // namespace fakes
