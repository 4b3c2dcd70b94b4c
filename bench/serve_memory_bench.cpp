// What `runner serve` holds as it ages: a loopback control plane hands out
// workspace-probe assignments one after another (each its own execution,
// lease and worktree) to a real serve whose stand-in runtime prints the
// probe's result at once. Prints the serve's resident memory and the state
// database's size after every 500 completed assignments, and the growth
// after warm-up (the first 500) against the runner's memory then: flat
// memory prints a ratio near 1.00.
//
//   serve_memory_bench [--assignments N] [--concurrency N] [binary]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "fakes/core_api.h"
#include "fakes/workflow_api.h"
#include "instance_script.h"
#include "probe_serve.h"
#include "testkit/background.h"
#include "testkit/probe_agent.h"

namespace {

using namespace std::chrono_literals;
using fakes::Json;

// Drives a real serve process through a long series of assignments and samples its memory along
// the way. Fake servers in this process answer its claims and record its completions; the main
// thread sleeps until another 500 distinct executions are done, then reads the resident size and
// the database size. The handlers and the main thread share an atomic claim counter and a
// mutex-guarded set of finished executions. The replies must be scripted and the repository
// registered before the serve starts. Growth needs at least two samples, so fewer than 1,000
// assignments print none.
constexpr int kReportEvery = 500;
constexpr auto kStallLimit = 120s;  // without a completion, the run is given up

long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line reads like "VmRSS:   51200 kB". Dropping the six characters of the label leaves a
    // number that stol parses past the blanks, stopping before the unit. Without such a line, as
    // when the process is gone, the result is 0.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

struct Completions {
  std::mutex mu;
  std::condition_variable changed;
  // A set, so an execution reported complete twice counts once.
  std::set<std::string> executions;

  // Waits until n distinct executions completed, or none completed for
  // kStallLimit. Returns the count reached.
  size_t waitFor(size_t n) {
    std::unique_lock lock(mu);
    size_t last = executions.size();
    while (executions.size() < n) {
      // The limit applies to the gap between completions, not to the whole wait: each new
      // execution wakes the loop, which updates last and starts another full limit. The mutex is
      // released while waiting, so the handler can insert.
      if (!changed.wait_for(lock, kStallLimit, [&] { return executions.size() != last; })) break;
      last = executions.size();
    }
    return executions.size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string binary = QS_BINARY_PATH;
  int total = 2000;
  int concurrency = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--assignments" && i + 1 < argc) {
      total = std::atoi(argv[++i]);
    } else if (arg == "--concurrency" && i + 1 < argc) {
      concurrency = std::atoi(argv[++i]);
    } else {
      binary = argv[i];
    }
  }
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/serve-memory-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;

  fakes::HttpServer core;  // mints the agent runtime's token
  core.on("POST", fakes::runtimeTokenPath("session-1"), fakes::runtimeTokenReply("agent-token-1"));
  fakes::FakeWorkflowAPI api;
  api.loadScriptFile(Json::parse(bench::kInstanceScript));
  const char* path = getenv("PATH");
  // HOME and the configuration directory point into the scratch directory, away from the user's
  // own. The registration below and the serve share these values, so the serve finds the
  // repository registered here.
  const std::vector<std::string> environment{std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + dir,
                                             "XDG_CONFIG_HOME=" + dir + "/config", "QUARNEL_API_KEY=api-key-1",
                                             "QUARNEL_WORKFLOW_API_BASE_URL=" + api.url()};
  const std::string baseOID = bench::makeRepository(dir);
  if (baseOID.empty() ||
      !bench::runCommand({binary, "runner", "repositories", "add", "repo-1", dir + "/src/app", "--allowed-root", dir},
                         environment)) {
    std::fprintf(stderr, "serve_memory_bench: cannot register the repository in %s\n", dir.c_str());
    return 1;
  }

  std::atomic<int> handedOut = 0;
  fakes::WorkflowScript claims;
  claims.respond = [&](const Json& initialData) {
    // Numbers claims from 1, and the number sets each assignment apart. With a total of 2000,
    // claim 2001 and later ones are told nothing was found, so the serve can go on polling without
    // getting more work.
    const int n = ++handedOut;
    Json data{{"found", false}};
    if (n <= total) {
      data = {
          {"found", true},
          {"claimable", true},
          {"assignment", bench::probeAssignment(std::to_string(n), initialData.value("worktree_uuid", ""), baseOID)}};
    }
    return std::vector<fakes::FakeState>{fakes::FakeState{"completed", true, "success", data}};
  };
  api.script("runner.execution-claim-next", std::move(claims));
  Completions completions;
  fakes::WorkflowScript complete;
  complete.respond = [&](const Json& initialData) {
    {
      // The inner block releases the mutex before the notification, so the woken main thread can
      // take it at once.
      std::lock_guard lock(completions.mu);
      completions.executions.insert(initialData.value("runner_execution_uuid", ""));
    }
    completions.changed.notify_all();
    return std::vector<fakes::FakeState>{fakes::FakeState{}};
  };
  api.script("runner.execution-complete", std::move(complete));

  const std::string runtime = dir + "/agent-runtime";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before it is made executable and the serve can start it.
  std::ofstream(runtime) << "#!/bin/sh\n" << testkit::kPrintProbe;
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::vector<std::string> serveEnvironment = environment;
  serveEnvironment.push_back("QUARNEL_API_BASE_URL=" + core.url());
  serveEnvironment.push_back("QUARNEL_RUNNER_RUNTIME_COMMAND=" + runtime);
  // Started after both reply handlers are in place, because it may claim work immediately. The
  // short claim interval keeps idle polling from dominating the run.
  testkit::BackgroundProcess serve({binary, "runner", "serve", "--group", "group-1", "--allowed-root", dir,
                                    "--claim-interval", "10ms", "--max-concurrency", std::to_string(concurrency)},
                                   serveEnvironment, dir + "/serve.log");

  std::printf("runner serve, %d workspace probes at concurrency %d\n", total, concurrency);
  std::printf("%12s %12s %14s %10s\n", "assignments", "resident MB", "database MB", "seconds");
  const auto start = std::chrono::steady_clock::now();
  const std::string database = dir + "/config/quarnel-sabrel/runner.db";
  std::vector<long> resident;
  int rc = 0;
  // Samples fall on multiples of 500 only: a total of 2300 is sampled at 500, 1000, 1500 and 2000,
  // and the last 300 are not waited for.
  for (int reached = kReportEvery; reached <= total; reached += kReportEvery) {
    if (completions.waitFor(static_cast<size_t>(reached)) < static_cast<size_t>(reached)) {
      std::fprintf(stderr, "serve_memory_bench: completions stalled before %d (%d claims answered); see %s/serve.log\n",
                   reached, handedOut.load(), dir.c_str());
      rc = 1;
      break;
    }
    resident.push_back(residentKB(serve.pid()));
    std::error_code ignored;
    const auto dbBytes = std::filesystem::file_size(database, ignored);
    std::printf("%12d %12.1f %14.1f %10.1f\n", reached, mb(resident.back()),
                static_cast<double>(dbBytes == static_cast<std::uintmax_t>(-1) ? 0 : dbBytes) / (1 << 20),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Shows each row as it is reached, even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  if (resident.size() >= 2) {
    // The first sample is the baseline, so the span is one interval less than the sample count.
    // Four samples rising from 50 MB to 53 MB cover 1,500 assignments: 3 * 100 / 1500 gives 0.200
    // MB per 100, and the ratio is 1.06.
    const double perHundred =
        mb(resident.back() - resident.front()) * 100.0 / static_cast<double>(kReportEvery * (resident.size() - 1));
    std::printf("growth after warm-up: %.3f MB per 100 assignments\n", perHundred);
    std::printf("ratio resident at the end / after warm-up: %.2f\n",
                static_cast<double>(resident.back()) / static_cast<double>(resident.front()));
  }
  serve.signal(SIGTERM);
  // A serve that has not ended within a minute of SIGTERM makes the run fail, even if all samples
  // were taken.
  if (!serve.wait(60s)) rc = 1;
  // After a failure the directory stays, so serve.log and the database can be examined.
  if (rc == 0) std::filesystem::remove_all(dir);
  return rc;
}
