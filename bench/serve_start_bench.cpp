// What a long history of delivered reports costs a `runner serve` start: two
// state databases of the same runner, one with 200,000 acknowledged outbox
// rows (about 1.4 kB each with their indexes, as a year of reports) and one without. Each round
// runs both, in alternating order, and measures
//   - the serve's CPU time (its own and its children's: Git, the stand-in
//     runtime) from its start to the completion of one workspace probe;
//   - how long a SIGTERM sent 1 s after the serve is up takes to end it, with
//     the file's pages dropped from the page cache first (a cold file).
// Prints each figure's median and range and the ratios with / without rows
// (medians of the rounds' own ratios, so a busy moment slows both alike).
//
//   serve_start_bench [--rounds N] [--rows N] [binary]
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "fakes/core_api.h"
#include "fakes/workflow_api.h"
#include "instance_script.h"
#include "probe_serve.h"
#include "state_db.h"
#include "testkit/background.h"
#include "testkit/probe_agent.h"

namespace {

using namespace std::chrono_literals;
using fakes::Json;

void die(const std::string& what) {
  std::fprintf(stderr, "serve_start_bench: %s\n", what.c_str());
  std::exit(1);
}

// CPU seconds of pid and of the children it waited for, from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char ch : stat.substr(close + 2)) {
    if (ch == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += ch;
    }
  }
  // Fields 14-17 of the whole line (utime, stime, cutime, cstime) are 11-14
  // after the name.
  double ticks = 0;
  for (size_t i = 11; i <= 14 && i < fields.size(); ++i) ticks += std::stod(fields[i]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void printFigure(const char* label, const std::vector<double>& v, const char* unit) {
  std::printf("%-44s %9.3f %s (%.3f-%.3f)\n", label, median(v), unit, *std::min_element(v.begin(), v.end()),
              *std::max_element(v.begin(), v.end()));
}

struct Bench {
  std::string binary;
  std::string dir;
  std::vector<std::string> env;
  std::string baseOID;
  fakes::HttpServer core;
  fakes::FakeWorkflowAPI api;
  std::mutex mu;
  std::condition_variable changed;
  std::string offered;    // the probe the next claim hands out; "" for none
  std::string completed;  // the last execution completed

  std::string database(const std::string& name) const { return dir + "/" + name + ".db"; }

  void setUp() {
    core.on("POST", fakes::runtimeTokenPath("session-1"), fakes::runtimeTokenReply("agent-token-1"));
    api.loadScriptFile(Json::parse(bench::kInstanceScript));
    const char* path = getenv("PATH");
    env = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
           "HOME=" + dir,
           "XDG_CONFIG_HOME=" + dir + "/config",
           "QUARNEL_API_KEY=api-key-1",
           "QUARNEL_WORKFLOW_API_BASE_URL=" + api.url(),
           "QUARNEL_API_BASE_URL=" + core.url(),
           "QUARNEL_RUNNER_RUNTIME_COMMAND=" + dir + "/agent-runtime"};
    std::ofstream(dir + "/agent-runtime") << "#!/bin/sh\n" << testkit::kPrintProbe;
    std::filesystem::permissions(dir + "/agent-runtime", std::filesystem::perms::owner_all);
    baseOID = bench::makeRepository(dir);
    if (baseOID.empty()) die("cannot make the repository in " + dir);

    fakes::WorkflowScript claims;
    claims.respond = [this](const Json& initialData) {
      std::lock_guard lock(mu);
      Json data{{"found", false}};
      if (!offered.empty()) {
        data = {{"found", true},
                {"claimable", true},
                {"assignment", bench::probeAssignment(offered, initialData.value("worktree_uuid", ""), baseOID)}};
        offered.clear();
      }
      return std::vector<fakes::FakeState>{fakes::FakeState{"completed", true, "success", data}};
    };
    api.script("runner.execution-claim-next", std::move(claims));
    fakes::WorkflowScript complete;
    complete.respond = [this](const Json& initialData) {
      {
        std::lock_guard lock(mu);
        completed = initialData.value("runner_execution_uuid", "");
      }
      changed.notify_all();
      return std::vector<fakes::FakeState>{fakes::FakeState{}};
    };
    api.script("runner.execution-complete", std::move(complete));
  }

  std::unique_ptr<testkit::BackgroundProcess> serve(const std::string& db, const std::string& log) {
    return std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{binary, "runner", "serve", "--state-db", db, "--group", "group-1", "--allowed-root",
                                 dir, "--claim-interval", "20ms", "-v"},
        env, log);
  }

  // CPU seconds from the serve's start to the completion of one probe.
  double probeCPU(const std::string& db, const std::string& id) {
    const std::string execution = "execution-" + id;
    {
      std::lock_guard lock(mu);
      offered = id;
      completed.clear();
    }
    auto s = serve(db, dir + "/serve.log");
    double cpu = 0;
    {
      std::unique_lock lock(mu);
      if (!changed.wait_for(lock, 120s, [&] { return completed == execution; })) {
        die("no completion of " + execution + "; see " + dir + "/serve.log");
      }
      cpu = cpuSeconds(s->pid());
    }
    s->signal(SIGTERM);
    if (!s->wait(120s)) die("serve did not end");
    std::ifstream in(dir + "/serve.log");
    for (std::string line; std::getline(in, line);) {
      if (line.find("runner state database check") != std::string::npos) lastCheck = line;
    }
    std::filesystem::remove(dir + "/serve.log");
    return cpu;
  }
  std::string lastCheck;  // the check's log line of the last probeCPU

  // Seconds from a SIGTERM, sent 1 s after the serve logged that it serves,
  // to its exit, on a cold file.
  double stopLatency(const std::string& db) {
    bench::evict(db);
    const std::string log = dir + "/stop.log";
    std::filesystem::remove(log);
    auto s = serve(db, log);
    const auto until = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("Sabrel runner serving group") != std::string::npos) break;
      if (std::chrono::steady_clock::now() > until) die("serve never came up; see " + log);
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(1s);
    const auto sent = std::chrono::steady_clock::now();
    s->signal(SIGTERM);
    if (!s->wait(600s)) die("serve did not end");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  b.binary = QS_BINARY_PATH;
  int rounds = 7;
  int rows = 200000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--rows" && i + 1 < argc) {
      rows = std::atoi(argv[++i]);
    } else {
      b.binary = arg;
    }
  }
  b.dir = bench::scratchDir("serve-start-bench");
  b.setUp();
  const std::string plain = b.database("plain");
  const std::string large = b.database("large");
  for (const auto& db : {plain, large}) {
    if (!bench::runCommand({b.binary, "runner", "--state-db", db, "repositories", "add", "repo-1", b.dir + "/src/app",
                            "--allowed-root", b.dir},
                           b.env)) {
      die("cannot register the repository in " + db);
    }
    (void)b.probeCPU(db, db == plain ? "first-plain" : "first-large");
  }
  bench::addDeliveredReports(large, "execution-first-large", rows);
  std::printf("runner serve, %d rounds; state database %.1f MB with %d delivered reports, %.1f MB without\n", rounds,
              static_cast<double>(std::filesystem::file_size(large)) / 1e6, rows,
              static_cast<double>(std::filesystem::file_size(plain)) / 1e6);

  std::vector<double> cpuPlain, cpuLarge, cpuRatios, stopPlain, stopLarge, stopRatios;
  for (int r = 0; r < rounds; ++r) {
    const std::string execution = "round-" + std::to_string(r);
    double a = 0, c = 0;
    std::string check;
    if (r % 2 == 0) {
      a = b.probeCPU(plain, execution + "-plain");
      c = b.probeCPU(large, execution + "-large");
      check = b.lastCheck;
    } else {
      c = b.probeCPU(large, execution + "-large");
      check = b.lastCheck;
      a = b.probeCPU(plain, execution + "-plain");
    }
    // The check's own line shows its part of the figure with rows.
    std::printf("round %d: %.3f s with rows / %.3f s without; %s\n", r + 1, c, a,
                check.substr(check.find("msg=") == std::string::npos ? 0 : check.find("msg=")).c_str());
    cpuPlain.push_back(a);
    cpuLarge.push_back(c);
    cpuRatios.push_back(c / a);
    double s = 0, t = 0;
    if (r % 2 == 0) {
      s = b.stopLatency(plain);
      t = b.stopLatency(large);
    } else {
      t = b.stopLatency(large);
      s = b.stopLatency(plain);
    }
    stopPlain.push_back(s);
    stopLarge.push_back(t);
    stopRatios.push_back(t / s);
  }
  printFigure("probe CPU, start to completion, without", cpuPlain, "s");
  printFigure("probe CPU, start to completion, with rows", cpuLarge, "s");
  printFigure("SIGTERM to exit, cold file, without", stopPlain, "s");
  printFigure("SIGTERM to exit, cold file, with rows", stopLarge, "s");
  printFigure("ratio probe CPU with / without", cpuRatios, "");
  printFigure("ratio SIGTERM to exit with / without", stopRatios, "");
  std::printf("(target: probe CPU ratio at most 1.3; SIGTERM to exit well under a second with rows)\n");
  std::error_code ignored;
  std::filesystem::remove_all(b.dir, ignored);
  return 0;
}
