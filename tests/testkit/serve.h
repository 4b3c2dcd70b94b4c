// What every end-to-end run of `runner serve` and of the other commands that
// talk to the control plane shares: the fake workflow API as a process of its
// own, the answers of one active instance, the recorded starts read back, and
// the environment that points the built binary at them.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testkit/background.h"

namespace testkit {

// One active instance, as registration, heartbeat and drain answer it.
nlohmann::json instanceScript();
// The registration's answer alone (its state data), for the in-process fake.
nlohmann::json registeredInstance();

// The fake workflow API on loopback, scripted by file; it records every
// start it receives, one JSON line each.
class FakeWorkflowProcess {
 public:
  // Writes script to <dir>/script.json and starts the fake on it; record
  // defaults to <dir>/starts.jsonl.
  FakeWorkflowProcess(const std::string& dir, const nlohmann::json& script, std::string record = "");
  const std::string& url() const { return url_; }  // "" when it did not come up
  BackgroundProcess& process() { return *process_; }
  // The recorded starts in order; of one workflow type when type is given.
  std::vector<nlohmann::json> starts(const std::string& type = "") const;
  // Waits until a start of the type was recorded.
  bool waitForStart(const std::string& type) const;
  void stop();

 private:
  std::string record_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string url_;
};

// The environment of the binary in a test: its configuration under
// configHome, the API key, the workflow API at workflowURL (none when
// empty), /bin/true as the agent runtime, and what the test's own environment could add unset.
std::map<std::string, std::optional<std::string>> commandEnvironment(const std::string& configHome,
                                                                     const std::string& workflowURL);

}  // namespace testkit
