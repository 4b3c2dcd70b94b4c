/*
 * Plays a scripted workflow service: a start request selects the script for its type, has
 * placeholders replaced with values from that request, and creates an instance whose states later
 * polls step through. One mutex guards the scripts, instances, recorded starts and identity
 * answer. It is released during delays and while a script's function runs, so one slow answer does
 * not hold up the others.
 */
#include "fakes/workflow_api.h"

#include <thread>

namespace fakes {
namespace {

// The scheme is matched case-sensitively with its trailing space; any other header value gives an
// empty token.
std::string bearer(const RecordedRequest& req) {
  std::string h = req.header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

// What the placeholders stand for in the answers to one request.
struct Echo {
  std::string authorization;
  std::string controlToken;
  std::string worktreeUUID;
};

std::string filled(std::string text, const Echo& echo) {
  for (const auto& [placeholder, value] :
       {std::pair{kEchoAuthorization, &echo.authorization}, std::pair{kEchoControlToken, &echo.controlToken},
        std::pair{kEchoWorktreeUUID, &echo.worktreeUUID}}) {
    // The search resumes after the inserted value, so a value that contains its own placeholder is
    // not expanded again and the loop ends.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value->size())) {
      text.replace(at, placeholder.size(), *value);
    }
  }
  return text;
}

// Recurses through arrays and objects and fills string values only; object keys and other scalars
// stay as they are.
Json filled(const Json& j, const Echo& echo) {
  if (j.is_string()) return filled(j.get<std::string>(), echo);
  if (!j.is_structured()) return j;
  Json out = j;
  for (auto& [key, value] : out.items()) value = filled(value, echo);
  return out;
}

Reply filled(Reply reply, const Echo& echo) {
  reply.body = filled(std::move(reply.body), echo);
  return reply;
}

Reply replyFromJson(const Json& j) {
  Reply r;
  r.status = j.value("status", 200);
  r.body = j.value("body", "");
  r.contentType = j.value("content_type", "application/json");
  return r;
}

FakeState stateFromJson(const Json& j) {
  FakeState s;
  s.state_name = j.value("state_name", "completed");
  s.is_terminal = j.value("is_terminal", true);
  // Without an explicit terminal_status, a terminal state gets "success" and any other gets "",
  // which stateJson leaves out.
  s.terminal_status = j.value("terminal_status", s.is_terminal ? "success" : "");
  s.state_data = j.contains("state_data") ? j["state_data"] : Json::object();
  return s;
}

}  // namespace

WorkflowScript WorkflowScript::completed(Json stateData) {
  WorkflowScript s;
  s.states = {FakeState{"completed", true, "success", std::move(stateData)}};
  return s;
}

WorkflowScript WorkflowScript::failed(std::string reason) {
  WorkflowScript s;
  s.states = {FakeState{"failed", true, "failed", Json{{"error", std::move(reason)}}}};
  return s;
}

FakeWorkflowAPI::FakeWorkflowAPI() {
  me_ = Json{{"principal_type", "agent"}, {"agent_uuid", "agent-1"}, {"organization_uuid", "org-1"}};
  server_.on("POST", "/api/workflows/start", [this](const RecordedRequest& r) { return start(r); });
  server_.on("GET", "/api/auth/me", [this](const RecordedRequest& r) { return me(r); });
  server_.on("GET", "*", [this](const RecordedRequest& r) { return poll(r); });
}

// server_ is declared last and so destroyed first, while the mutex and maps its handlers use still
// exist.
FakeWorkflowAPI::~FakeWorkflowAPI() = default;

void FakeWorkflowAPI::script(const std::string& type, WorkflowScript script) {
  std::lock_guard lock(mu_);
  scripts_[type] = std::move(script);
}

void FakeWorkflowAPI::setMe(Json me) {
  std::lock_guard lock(mu_);
  me_ = std::move(me);
}

void FakeWorkflowAPI::loadScriptFile(const Json& file) {
  for (const auto& [key, value] : file.items()) {
    if (key == "me") {
      setMe(value);
      continue;
    }
    WorkflowScript s;
    for (const auto& st : value.value("start_statuses", Json::array())) s.startStatuses.push_back(st.get<int>());
    if (value.contains("states")) {
      // Drops the default completed state, which stays only when the file has no "states" key.
      s.states.clear();
      for (const auto& st : value["states"]) s.states.push_back(stateFromJson(st));
    }
    s.delay = std::chrono::milliseconds(value.value("delay_ms", 0));
    if (value.contains("start_reply")) s.startReply = replyFromJson(value["start_reply"]);
    script(key, std::move(s));
  }
}

Json FakeWorkflowAPI::stateJson(const std::string& id, const std::string& type, const FakeState& s) {
  Json j{{"workflow_id", id}, {"workflow_type", type}, {"state_name", s.state_name}};
  // Null, {} and [] all count as empty here, so the key is left out of the answer.
  if (!s.state_data.empty()) j["state_data"] = s.state_data;
  j["is_terminal"] = s.is_terminal;
  if (!s.terminal_status.empty()) j["terminal_status"] = s.terminal_status;
  j["created_at"] = "2026-01-01T00:00:00Z";
  return j;
}

Reply FakeWorkflowAPI::start(const RecordedRequest& req) {
  // With exceptions turned off, a parse failure comes back as a discarded value, which is answered
  // with 400 and not recorded.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Reply::json(400, R"({"error":"bad json"})");
  StartCall call;
  call.workflowType = body.value("workflow_type", "");
  call.initialData = body.contains("initial_data") ? body["initial_data"] : Json();
  call.triggeredBy = body.value("triggered_by", "");
  call.actor = body.value("actor", "");
  call.bearerToken = bearer(req);
  call.body = req.body;
  WorkflowScript script;
  std::chrono::milliseconds delay{0};
  std::optional<int> refusal;
  {
    std::lock_guard lock(mu_);
    // Recorded before any refusal is decided, so refused starts count in starts() and
    // waitForStarts() too.
    starts_.push_back(call);
    auto it = scripts_.find(call.workflowType);
    if (it != scripts_.end()) {
      delay = it->second.delay;
      if (!it->second.startStatuses.empty()) {
        // Popping edits the stored script, so refusals are used up across requests: {503, 503}
        // refuses two starts and accepts the third.
        refusal = it->second.startStatuses.front();
        it->second.startStatuses.pop_front();
      }
      // Copied under the lock, so a later script() call cannot change this start while it sleeps
      // or computes its states.
      script = it->second;
    }
  }
  // Notified before the delay, so a test can see the start while its answer is still pending.
  cv_.notify_all();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (refusal) return Reply::json(*refusal, R"({"error":"scripted refusal"})");
  Echo echo{req.header("Authorization"), "", ""};
  if (call.initialData.is_object()) {
    echo.controlToken = call.initialData.value("control_token", "");
    echo.worktreeUUID = call.initialData.value("worktree_uuid", "");
  }
  // A raw answer creates no instance, so there is no workflow to poll afterwards.
  if (script.startReply) return filled(*script.startReply, echo);
  std::vector<FakeState> states = script.respond ? script.respond(call.initialData) : script.states;
  // The list must not be empty, since states[0] below and the index in poll() both rely on a first
  // element.
  if (states.empty()) states.push_back(FakeState{});
  for (FakeState& state : states) {
    state.state_name = filled(std::move(state.state_name), echo);
    state.state_data = filled(state.state_data, echo);
  }
  std::lock_guard lock(mu_);
  const std::string id = "wf-" + std::to_string(nextId_++);
  // next begins at 1 because the answer to the start already reports states[0].
  instances_[id] = Instance{call.workflowType, states, 1};
  return Reply::json(200, stateJson(id, call.workflowType, states[0]).dump());
}

Reply FakeWorkflowAPI::poll(const RecordedRequest& req) {
  const std::string prefix = "/api/workflows/";
  if (!req.path.starts_with(prefix)) return Reply::json(404, R"({"error":"not found"})");
  const std::string id = req.path.substr(prefix.size());
  std::chrono::milliseconds delay{0};
  Json answer;
  {
    std::lock_guard lock(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end()) return Reply::json(404, R"({"error":"workflow not found"})");
    Instance& inst = it->second;
    // With three states the start reports index 0 and the polls report 1, 2, 2 and so on, as next
    // stops at 3 and is clamped to 2. A single state gives index 0 each time.
    const FakeState& s = inst.states[std::min(inst.next, inst.states.size() - 1)];
    if (inst.next < inst.states.size()) ++inst.next;
    answer = stateJson(id, inst.type, s);
    // The delay comes from the type's current script, so scripting the type again changes the pace
    // of existing instances but not their states.
    if (auto sc = scripts_.find(inst.type); sc != scripts_.end()) delay = sc->second.delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return Reply::json(200, answer.dump());
}

Reply FakeWorkflowAPI::me(const RecordedRequest&) {
  std::lock_guard lock(mu_);
  return Reply::json(200, me_.dump());
}

std::vector<StartCall> FakeWorkflowAPI::starts(const std::string& type) const {
  std::lock_guard lock(mu_);
  std::vector<StartCall> out;
  for (const auto& s : starts_) {
    if (type.empty() || s.workflowType == type) out.push_back(s);
  }
  return out;
}

bool FakeWorkflowAPI::waitForStarts(const std::string& type, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate recounts all recorded starts, so those that arrived before the call count, and a
  // timeout returns false unless n has been reached by then.
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& s : starts_) count += (type.empty() || s.workflowType == type) ? 1 : 0;
    return count >= n;
  });
}

}  // namespace fakes
