/*
 * Scripts the JSON answers of a runtime-token request and of a two-step evidence upload. The first
 * step hands out an upload URL on the TLS storage fake; the second confirms whatever digest and
 * size its request names, without looking at what was stored.
 */
#include "fakes/core_api.h"

#include <nlohmann/json.hpp>

#include "base/timefmt.h"

namespace fakes {

std::string runtimeTokenPath(std::string_view session) {
  return "/api/app/agents/sessions/" + std::string(session) + "/runtime-token";
}

Reply runtimeTokenReply(std::string_view token, std::string_view tokenType) {
  // An ordered_json keeps insertion order, so token comes before token_type in the dumped text.
  nlohmann::ordered_json body{{"token", token}, {"token_type", tokenType}};
  return Reply::json(200, body.dump());
}

void serveEnvironmentEvidence(HttpServer& core, const TlsStorage& storage) {
  const std::string base = "/api/app/runners/environment-builds/build-1";
  core.on("POST", base + "/evidence-upload", [&storage](const RecordedRequest&) {
    // Built inside the handler, not at registration, so that expires_at is five minutes after each
    // request.
    Reply reply = Reply::json(
        200, R"({"environment_build_uuid":"build-1","storage_object_uuid":"object-1","upload_url":")" +
                 storage.url("/evidence/object-1") +
                 R"(","method":"PUT","required_headers":{"Content-Type":"application/json"},"expires_at":")" +
                 base::formatRFC3339(base::now() + std::chrono::minutes(5)) + R"("})");
    reply.headers.push_back({"Cache-Control", "no-store"});
    return reply;
  });
  core.on("POST", base + "/evidence-upload-complete", [](const RecordedRequest& r) {
    const auto sent = nlohmann::json::parse(r.body);
    Reply reply =
        Reply::json(200, R"({"environment_build_uuid":"build-1","storage_object_uuid":"object-1","sha256":")" +
                             sent["evidence_sha256"].get<std::string>() + R"(","size_bytes":)" +
                             std::to_string(sent["size_bytes"].get<int64_t>()) + R"(,"verified":true})");
    reply.headers.push_back({"Cache-Control", "no-store"});
    return reply;
  });
}

}  // namespace fakes
