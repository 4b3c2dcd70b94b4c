#include "workflowapi/client.h"

#include <algorithm>

#include "base/strings.h"
#include "base/format.h"
#include "base/url.h"
#include "logging/logger.h"

namespace workflowapi {
namespace {

constexpr std::string_view kStartPath = "/api/workflows/start";

using base::trimSpace;

bool isRetryableStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// A JSON string member of obj, or "".
std::string stringMember(const base::json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string stringData(const Object& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

base::Result<base::json::Value> parseAnswer(const std::string& body) {
  if (trimSpace(body).empty()) return base::json::Value::object();
  auto first = TRY(base::json::parseFirst(body));
  return std::move(first.value);
}

}  // namespace

std::string normalizeBaseURL(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.ends_with('/')) s.remove_suffix(1);
  const auto parts = base::url::split(s);
  if (!parts || parts->authority.empty()) return std::string(s);
  const size_t hostEnd = s.find("://") + 3 + parts->authority.size();
  const size_t pathEnd = hostEnd + parts->path.size();
  std::string_view path = s.substr(hostEnd, pathEnd - hostEnd);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path != "/api" && !path.ends_with("/api")) return std::string(s);
  path.remove_suffix(4);
  std::string printed = std::string(s.substr(0, hostEnd)) + std::string(path) + std::string(s.substr(pathEnd));
  if (printed.ends_with('/')) printed.pop_back();
  return printed;
}

Duration defaultStartRetryWait(int attempt) {
  if (attempt <= 2) return std::chrono::seconds(1);
  return std::chrono::seconds(int64_t{1} << (attempt - 2));
}

Client::Client(std::string baseURL, std::string key, std::shared_ptr<const auth::TokenSource> source,
               std::shared_ptr<const base::TimeSource> clock)
    : baseURL_(normalizeBaseURL(baseURL)),
      apiKey_(std::move(key)),
      tokenSource_(std::move(source)),
      // The base is configured and the paths are ours: an '@' after the
      // host is a credential, never dialled.
      http_(base::http::Options{
          .timeout = kExchangeTimeout, .maxResponseBody = kMaxAnswerBytes, .atSign = base::http::AtSign::UserinfoOnly}),
      clock_(clock ? std::move(clock) : base::realTime()) {}

Client Client::NewClient(std::string baseURL, std::string key, std::shared_ptr<const base::TimeSource> clock) {
  auto source = auth::NewStaticTokenSource(key);
  return Client(std::move(baseURL), std::move(key), std::move(source), std::move(clock));
}

Client Client::NewClientWithTokenSource(std::string baseURL, std::shared_ptr<const auth::TokenSource> source,
                                        std::shared_ptr<const base::TimeSource> clock) {
  return Client(std::move(baseURL), "", std::move(source), std::move(clock));
}

base::Result<std::string> Client::currentToken() const {
  if (tokenSource_) return tokenSource_->Token();
  auto key = trimSpace(apiKey_);
  if (key.empty()) return base::fail("API token is empty");
  return std::string(key);
}

base::Result<std::string> Client::doBody(const base::Context& ctx, const std::string& method, const std::string& path,
                                         const std::string* body) const {
  if (baseURL_.empty()) return base::fail("workflow api base url is empty");
  if (body != nullptr && static_cast<int64_t>(body->size()) > bodyLimit()) {
    return base::fail(makePayloadTooLargeError(
        {method + " " + path, static_cast<int64_t>(body->size()), bodyLimit(), 0}));
  }
  base::http::Request req;
  req.method = method;
  req.url = baseURL_ + path;
  req.baseLength = baseURL_.size();
  req.bearerToken = TRY(base::wrapped("resolve workflow API bearer token", currentToken()));
  req.headers.set("Accept", "application/json");
  if (body != nullptr) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  logging::logf(logging::Level::Debug, "[workflow-api] %s %s", method, path);
  auto resp = TRY(http_.send(ctx, req));
  if (resp.status < 400) return std::move(resp.body);
  if (resp.status == 413) {
    return base::fail(makePayloadTooLargeError(
        {method + " " + path, static_cast<int64_t>(body ? body->size() : 0), bodyLimit(), 413}));
  }
  return base::fail(makeAPIError({resp.status, method, path, std::string(trimSpace(resp.body))}));
}

template <class T>
base::Result<T> Client::doDecode(const base::Context& ctx, const std::string& method, const std::string& path,
                                 const std::string* body) const {
  auto answer = TRY(doBody(ctx, method, path, body));
  return base::wrap(base::sprintf("decode %s %s response", method, path), [&]() -> base::Result<T> {
    auto parsed = TRY(parseAnswer(answer));
    return base::json::fromValue<T>(parsed, base::json::Strictness::Lenient);
  });
}

base::Result<WorkflowState> Client::StartWorkflow(const base::Context& ctx, StartWorkflowRequest request) const {
  if (request.workflow_type.empty()) return base::fail("workflow_type is required");
  if (request.triggered_by.empty()) request.triggered_by = "sabrel";
  const std::string path(kStartPath);
  auto body = base::json::encode(request);
  if (!body) return base::fail(base::errorf("encode %s %s body: %w", "POST", path, body.error()));
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto state = doDecode<WorkflowState>(ctx, "POST", path, &*body);
    if (state) return state;
    const APIError* api = base::find<APIError>(state.error());
    if (api == nullptr || !isRetryableStatus(api->StatusCode)) return state;
    last = state.error();
    if (attempt == 3) break;
    const Duration wait = defaultStartRetryWait(attempt + 1);
    TRY(base::wrap("workflow api POST " + path, [&]() -> base::Result<> {
      if (wait > Duration::zero()) return clock_->sleep(ctx, wait);
      if (auto err = ctx.err()) return base::fail(*err);
      return {};
    }));
  }
  const APIError* api = base::find<APIError>(*last);
  return base::fail(makeStartRetryError({"POST " + path, 3, api->StatusCode, api->Body}, *last));
}

base::Result<WorkflowState> Client::GetWorkflowState(const base::Context& ctx, const std::string& id) const {
  if (id.empty()) return base::fail("workflow_id is required");
  return doDecode<WorkflowState>(ctx, "GET", "/api/workflows/" + base::url::identifierPathEscape(id), nullptr);
}

base::Result<WorkflowState> Client::RunWorkflow(const base::Context& ctx, StartWorkflowRequest request,
                                                const RunOptions& options) const {
  WorkflowState state = TRY(StartWorkflow(ctx, std::move(request)));
  if (state.is_terminal) return state;
  Duration delay = options.PollMin > Duration::zero() ? options.PollMin : std::chrono::milliseconds(250);
  Duration cap = options.PollMax > Duration::zero() ? options.PollMax : std::chrono::seconds(2);
  cap = std::max(cap, delay);
  const base::Context poll =
      options.Timeout > Duration::zero() ? clock_->withTimeout(ctx, options.Timeout) : base::Context::withCancel(ctx);
  for (;;) {
    if (auto slept = clock_->sleep(poll, delay); !slept) {
      return base::fail(base::Error::withPayload(slept.error().text(), {slept.error()}, LastState{state}));
    }
    state = TRY(GetWorkflowState(poll, state.workflow_id));
    if (state.is_terminal) return state;
    delay = std::min(cap, 2 * delay);
  }
}

base::Result<WhoamiResponse> Client::Whoami(const base::Context& ctx) const {
  auto raw = TRY(doDecode<base::json::Value>(ctx, "GET", "/api/auth/me", nullptr));
  WhoamiResponse out;
  const std::string principal = stringMember(raw, "principal_type");
  const std::string agent = stringMember(raw, "agent_uuid");
  if (principal == "agent" || !agent.empty()) {
    const std::string org = stringMember(raw, "organization_uuid");
    if (agent.empty() || org.empty()) return base::fail("authenticated agent identity is incomplete");
    out.UserUUID = agent;
    out.AgentUUID = agent;
    out.OrganizationUUID = org;
    out.PrincipalType = "agent";
    out.TokenType = stringMember(raw, "token_type");
    out.Scope = stringMember(raw, "scope");
    out.Raw = std::move(raw);
    return out;
  }
  auto state = TRY(RunWorkflow(ctx, StartWorkflowRequest{.workflow_type = "identity.user.whoami",
                                                         .triggered_by = "sabrel:whoami"}));
  TRY(requireSuccess(&state));
  auto data = decodeStateData<WhoamiStateData>(&state);
  if (!data) return base::fail(base::errorf("decode %s output: %w", "identity.user.whoami", data.error()));
  out.UserUUID = data->user.user_uuid;
  out.Email = data->user.email;
  out.OrganizationUUID = data->organization_uuid;
  if (out.OrganizationUUID.empty() && data->memberships.size() == 1) out.OrganizationUUID = data->memberships[0].org_uuid;
  out.PrincipalType = principal;
  out.Memberships = data->memberships;
  out.Raw = base::json::toValue(state.data());
  return out;
}

std::string TerminalFailureReason(const WorkflowState* state) {
  if (state == nullptr) return "workflow returned no state";
  const std::string status = base::toLowerASCII(state->terminal_status);
  const std::string name = base::toLowerASCII(state->state_name);
  const auto& data = state->data();
  auto firstText = [&](std::initializer_list<const char*> keys, const std::string& fallback) {
    for (const char* key : keys) {
      if (auto v = stringData(data, key); !v.empty()) return v;
    }
    return fallback;
  };
  if (status == "failed" || status == "cancelled" || name == "failed" || name == "cancelled") {
    return firstText({"error", "failure_reason"}, state->state_name);
  }
  const std::string errorType = stringData(data, "error_type");
  if ((status == "success" || name == "completed" || name == "done") && !errorType.empty()) {
    return firstText({"error", "failure_reason"}, errorType);
  }
  return "";
}

base::Result<> requireSuccess(const WorkflowState* state) {
  if (state == nullptr) return base::fail("workflow returned no state");
  if (!state->is_terminal) {
    return base::fail(base::errorf("workflow %s did not reach a terminal state (current=%s)", state->workflow_type,
                                   state->state_name));
  }
  if (auto reason = TerminalFailureReason(state); !reason.empty()) {
    return base::fail(base::errorf("workflow %s failed: %s", state->workflow_type, reason));
  }
  return {};
}

base::Result<base::json::Value> stateDataValue(const WorkflowState* state) {
  if (state == nullptr || state->data().empty()) return base::fail("workflow state has no state_data");
  return base::json::toValue(state->data());
}

}  // namespace workflowapi
