// What an idle `runner serve` holds: registered against a loopback control
// plane that never offers an assignment, 60 seconds after its start. Prints
// its resident memory (anonymous and file-backed), threads and descriptors
// against the target.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/workflow_api.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleAfterStart = 60s;
constexpr double kTargetMB = 12.0;

const char* kScript = R"({
  "runner.instance-register": {"states": [{"state_name": "completed", "state_data": {
    "runner_group_uuid": "group-1", "runner_instance_uuid": "instance-1", "instance_status": "active",
    "protocol_version": "v2", "control_token": "control-token-0123456789abcdef0123456789",
    "heartbeat_interval_seconds": 30, "lease_timeout_seconds": 90}}]},
  "runner.instance-heartbeat": {"states": [{"state_name": "completed", "state_data": {
    "runner_group_uuid": "group-1", "runner_instance_uuid": "instance-1", "instance_status": "active",
    "protocol_version": "v2", "heartbeat_interval_seconds": 30}}]},
  "runner.instance-drain": {"states": [{"state_name": "completed", "state_data": {
    "runner_group_uuid": "group-1", "runner_instance_uuid": "instance-1", "instance_status": "draining",
    "protocol_version": "v2", "drain": true}}]}
})";

struct Figures {
  std::map<std::string, long> status;  // kB fields and Threads of /proc/<pid>/status
  long descriptors = 0;
};

Figures measure(pid_t pid) {
  Figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    if (key == "VmRSS" || key == "RssAnon" || key == "RssFile" || key == "RssShmem" || key == "Threads") {
      f.status[key] = std::stol(line.substr(colon + 1));
    }
  }
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++f.descriptors;
  }
  return f;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace

// The executable measured: the first argument, else the one built beside.
int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : QS_BINARY_PATH;
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/idle-memory-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  std::filesystem::create_directories(dir + "/root");

  fakes::FakeWorkflowAPI api;
  api.loadScriptFile(fakes::Json::parse(kScript));
  const char* path = getenv("PATH");
  const auto start = std::chrono::steady_clock::now();
  const pid_t serve = spawn({binary, "runner", "serve", "--group", "group-1", "--allowed-root", dir + "/root"},
                            {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + dir,
                             "XDG_CONFIG_HOME=" + dir + "/config", "QUARNEL_API_KEY=api-key-1",
                             "QUARNEL_RUNNER_RUNTIME_COMMAND=/bin/true", "QUARNEL_WORKFLOW_API_BASE_URL=" + api.url()},
                            dir + "/serve.log");
  int rc = 0;
  if (serve < 0 || !api.waitForStarts("runner.execution-claim-next", 1, 30s)) {
    std::fprintf(stderr, "idle_memory_bench: the runner did not reach its first claim; see %s/serve.log\n",
                 dir.c_str());
    rc = 1;
  } else {
    std::this_thread::sleep_until(start + kIdleAfterStart);
    Figures runner = measure(serve);
    const long rss = runner.status["VmRSS"];
    std::printf("idle runner serve after %llds: resident %.1f MB (anonymous %.1f MB, files %.1f MB), %ld threads, "
                "%ld descriptors; target at most %.0f MB\n",
                static_cast<long long>(kIdleAfterStart.count()), mb(rss), mb(runner.status["RssAnon"]),
                mb(runner.status["RssFile"]), runner.status["Threads"], runner.descriptors, kTargetMB);
  }
  stop(serve);
  if (rc == 0) std::filesystem::remove_all(dir);
  return rc;
}
