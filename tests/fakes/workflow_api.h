// A loopback fake of the workflow API: scripted per workflow type (a
// sequence of states, refusals of the start, a raw answer, a delay, or a
// function of the initial data), recording every start with its bearer
// token and body. A hostile control plane is scripted with the
// placeholders below, which echo what the client sent.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.h"

namespace fakes {

using Json = nlohmann::ordered_json;

struct FakeState {
  std::string state_name = "completed";
  bool is_terminal = true;
  std::string terminal_status = "success";
  Json state_data = Json::object();
};

// Filled in at each start, in the texts of a raw answer and of the states:
// the request's Authorization header value, and the initial data's
// control_token and worktree_uuid ("" when absent).
inline constexpr std::string_view kEchoAuthorization = "{{authorization}}";
inline constexpr std::string_view kEchoControlToken = "{{control_token}}";
inline constexpr std::string_view kEchoWorktreeUUID = "{{worktree_uuid}}";

struct WorkflowScript {
  // Statuses answered to the first starts (e.g. {503, 503}), then accepted.
  std::deque<int> startStatuses;
  // The start answers states[0]; each poll moves one on; the last repeats.
  std::vector<FakeState> states = {FakeState{}};
  // When set, computes the states from the start's initial data.
  std::function<std::vector<FakeState>(const Json& initialData)> respond;
  std::chrono::milliseconds delay{0};  // before each answer of this type
  // When set, every accepted start gets this answer instead of a workflow.
  std::optional<Reply> startReply;

  static WorkflowScript completed(Json stateData);
  static WorkflowScript failed(std::string reason);
};

struct StartCall {
  std::string workflowType;
  Json initialData;  // null when absent
  std::string triggeredBy;
  std::string actor;
  std::string bearerToken;
  std::string body;  // raw request body
};

class FakeWorkflowAPI {
 public:
  FakeWorkflowAPI();
  ~FakeWorkflowAPI();

  std::string url() const { return server_.url(); }
  HttpServer& server() { return server_; }

  void script(const std::string& workflowType, WorkflowScript script);
  // The answer of GET /api/auth/me (default: an agent of org "org-1").
  void setMe(Json me);

  // Starts of one type (all when empty), in arrival order.
  std::vector<StartCall> starts(const std::string& workflowType = "") const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Waits until n starts of the type arrived.
  bool waitForStarts(const std::string& workflowType, size_t n, std::chrono::milliseconds timeout) const;

  // A script file for the fake run as its own process:
  //   {"<type>": {"start_statuses": [...], "states": [...], "delay_ms": n,
  //               "start_reply": {"status": n, "body": "...", "content_type": "..."}},
  //    "me": {...}}
  void loadScriptFile(const Json& script);

 private:
  struct Instance {
    std::string type;
    std::vector<FakeState> states;
    size_t next = 0;
  };
  Reply start(const RecordedRequest& req);
  Reply poll(const RecordedRequest& req);
  Reply me(const RecordedRequest& req);
  static Json stateJson(const std::string& id, const std::string& type, const FakeState& s);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, WorkflowScript> scripts_;
  std::map<std::string, Instance> instances_;
  std::vector<StartCall> starts_;
  Json me_;
  int nextId_ = 1;
  HttpServer server_;
};

}  // namespace fakes
