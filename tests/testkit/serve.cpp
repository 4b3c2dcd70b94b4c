/*
 * Sets up the control plane side of an end-to-end test. The scripted answers go into a file, a
 * child process serves them and appends what it receives to a record file, and the test reads that
 * record back by polling. The files are the only link after the start, apart from the URL the
 * child prints first, which is then handed to the tested command through its environment.
 */
#include "testkit/serve.h"

#include <signal.h>

#include <chrono>
#include <fstream>

#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace testkit {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Json instanceScript() {
  const Json instance = {{"runner_group_uuid", "group-1"},
                         {"runner_instance_uuid", "instance-1"},
                         {"instance_status", "active"},
                         {"protocol_version", "v2"},
                         {"heartbeat_interval_seconds", 1}};
  // Both variants are copies, so the token and lease timeout added here do not leak into the
  // heartbeat's answer.
  Json registered = instance;
  registered["control_token"] = "control-token-0123456789abcdef0123456789";
  registered["lease_timeout_seconds"] = 90;
  Json drained = instance;
  drained.erase("heartbeat_interval_seconds");
  drained["instance_status"] = "draining";
  drained["drain"] = true;
  auto answer = [](const Json& data) {
    return Json{{"states", Json::array({{{"state_name", "completed"}, {"state_data", data}}})}};
  };
  return {{"runner.instance-register", answer(registered)},
          {"runner.instance-heartbeat", answer(instance)},
          {"runner.instance-drain", answer(drained)}};
}

// The path must match the shape that answer() builds above: the first state's data.
Json registeredInstance() { return instanceScript()["runner.instance-register"]["states"][0]["state_data"]; }

FakeWorkflowProcess::FakeWorkflowProcess(const std::string& dir, const Json& script, std::string record)
    : record_(record.empty() ? dir + "/starts.jsonl" : std::move(record)) {
  const std::string scriptPath = dir + "/script.json";
  // The script has to be on disk before the child starts, as it is given only the path.
  writeFile(scriptPath, script.dump());
  process_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{QS_FAKE_WORKFLOW_API_PATH, "--script", scriptPath, "--record", record_},
      environmentWith({}));
  // Waits up to ten seconds for the child's first output line; without one the URL stays empty and
  // the constructor still succeeds.
  url_ = process_->readLine(10s).value_or("");
}

std::vector<Json> FakeWorkflowProcess::starts(const std::string& type) const {
  std::vector<Json> out;
  // Opened anew on each call to see lines added since. A record that does not exist yet yields no
  // lines, so polling may begin before the first start.
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    Json start = Json::parse(line);
    if (type.empty() || start["workflow_type"] == type) out.push_back(std::move(start));
  }
  return out;
}

bool FakeWorkflowProcess::waitForStart(const std::string& type) const {
  return eventually([&] { return !starts(type).empty(); });
}

void FakeWorkflowProcess::stop() {
  process_->signal(SIGTERM);
  process_->wait(10s);
}

std::map<std::string, std::optional<std::string>> commandEnvironment(const std::string& configHome,
                                                                     const std::string& workflowURL) {
  // A nullopt entry marks a variable as unset, which differs from setting it to an empty string.
  return {
      {"XDG_CONFIG_HOME", configHome},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"QUARNEL_CONFIG", std::nullopt},
      {"QUARNEL_API_KEY", "api-key-1"},
      {"QUARNEL_API_KEY_FILE", std::nullopt},
      {"QUARNEL_EXECUTOR_KEY", std::nullopt},
      {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
      {"QUARNEL_WORKFLOW_API_BASE_URL", workflowURL.empty() ? std::nullopt : std::optional<std::string>(workflowURL)}};
}

}  // namespace testkit
