// What an idle `runner serve` holds: registered against a loopback control
// plane that never offers an assignment, 60 seconds after its start. Prints
// its resident memory (anonymous and file-backed), threads and descriptors
// against the target, next to a raw reference: a process that made one
// request with the kit's HTTP client alone to the same control plane and
// waits. With
// --mappings, also the largest resident mappings of the runner.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "fakes/workflow_api.h"
#include "instance_script.h"

// Compares the memory of an idle runner with that of a minimal HTTP client, both read from Linux's
// /proc. main starts a fake control plane in its own process, spawns the runner against it and
// waits for the first claim request. Then it spawns this same executable again with --reference as
// the second process. Both are sampled one after the other once the idle time is over, and only
// then stopped, as their /proc entries vanish with them.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Counted from just before the runner is spawned. The reference starts after the first claim and
// so has been up for less time.
constexpr auto kIdleAfterStart = 60s;
// Only printed beside the result; exceeding it does not change the exit status.
constexpr double kTargetMB = 12.0;

struct Figures {
  std::map<std::string, long> status;  // kB fields and Threads of /proc/<pid>/status
  long descriptors = 0;
};

Figures measure(pid_t pid) {
  Figures f;
  // Every key exists from the start, so the at() calls in printFigures cannot throw, even when the
  // process is gone and the file cannot be read.
  for (const char* key : {"VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads"}) f.status[key] = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    if (key == "VmRSS" || key == "RssAnon" || key == "RssFile" || key == "RssShmem" || key == "Threads") {
      // stol skips the blanks after the colon and stops at the unit: a VmRSS line with 9216 kB
      // gives 9216.
      f.status[key] = std::stol(line.substr(colon + 1));
    }
  }
  std::error_code ignored;
  // The error_code forms turn a missing process into an empty walk, and the count stays 0. The
  // descriptor that this walk opens belongs to the measuring process and is not counted.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++f.descriptors;
  }
  return f;
}

// The largest resident mappings of /proc/<pid>/smaps, summed by file (or
// the anonymous kind: heap, stack, anon).
void printMappings(pid_t pid, size_t shown) {
  // In smaps a header line opens each mapping and its fields follow, so name always holds the
  // mapping that the next Rss line belongs to.
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> rss;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "Rss:") {
      long kb = 0;
      fields >> kb;
      // A file is usually mapped in several pieces, and these add up under its path: 120, 800 and
      // 16 kB are shown as 936.
      rss[name] += kb;
    } else if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      // Header lines begin with an address range, which has a dash and no colon; field names end
      // in a colon.
      std::string perms, offset, device, inode, path;
      fields >> perms >> offset >> device >> inode;
      // Reads the rest of the line so that a path with spaces stays whole. Mappings without a path
      // leave it empty.
      std::getline(fields >> std::ws, path);
      name = path.empty() ? "[anon]" : path;
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [file, kb] : rss) sorted.emplace_back(kb, file);
  // Sorting through reverse iterators puts the largest size first.
  std::sort(sorted.rbegin(), sorted.rend());
  for (size_t i = 0; i < std::min(shown, sorted.size()); ++i) {
    std::printf("  %7ld kB  %s\n", sorted[i].first, sorted[i].second.c_str());
  }
}

// The reference process: one GET with the kit's client and its defaults,
// then it waits for its end.
int reference(const char* url) {
  (void)base::http::Client().send(base::Context::background(), {.url = url});
  std::printf("ready\n");
  // Standard output is a file here and the process never returns from the loop below, so without
  // the flush the line would stay in the buffer.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop. SIGTERM from stop ends the process by
  // its default action.
  for (;;) ::pause();
}

// Returns the child's pid, or -1 when it could not be started; stop and measure both cope with -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1, so that errors go to the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // These arrays only point into the caller's strings, which outlive the call, and each must end
  // with a null pointer.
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
  // Needed for a failed spawn: kill with -1 would signal every process this user may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waits until the child has really ended, so nothing is still writing when main removes the
  // directory.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double mb(long kb) { return static_cast<double>(kb) / 1024.0; }

void printFigures(const char* what, const Figures& f) {
  std::printf("%s: resident %.1f MB (anonymous %.1f MB, files %.1f MB), %ld threads, %ld descriptors\n", what,
              mb(f.status.at("VmRSS")), mb(f.status.at("RssAnon")), mb(f.status.at("RssFile")), f.status.at("Threads"),
              f.descriptors);
}

}  // namespace

// The executable measured: the first argument that is no option, else the
// one built beside.
int main(int argc, char** argv) {
  // Checked before anything else, so the reference process creates no directory and no fake
  // control plane of its own.
  if (argc == 3 && std::string_view(argv[1]) == "--reference") return reference(argv[2]);
  std::string binary = QS_BINARY_PATH;
  bool mappings = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--mappings") {
      mappings = true;
    } else {
      binary = argv[i];
    }
  }
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/idle-memory-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  std::filesystem::create_directories(dir + "/root");

  fakes::FakeWorkflowAPI api;
  // Loaded before the runner starts, so its first request already finds the scripted answers.
  api.loadScriptFile(fakes::Json::parse(bench::kInstanceScript));
  const char* path = getenv("PATH");
  const auto start = std::chrono::steady_clock::now();
  // The environment is built from nothing: home and configuration lie in the temporary directory,
  // so the user's own settings do not affect the figures.
  const pid_t serve = spawn({binary, "runner", "serve", "--group", "group-1", "--allowed-root", dir + "/root"},
                            {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + dir,
                             "XDG_CONFIG_HOME=" + dir + "/config", "QUARNEL_API_KEY=api-key-1",
                             "QUARNEL_RUNNER_RUNTIME_COMMAND=/bin/true", "QUARNEL_WORKFLOW_API_BASE_URL=" + api.url()},
                            dir + "/serve.log");
  int rc = 0;
  // A failed spawn is tested first, which avoids waiting 30 seconds for a runner that does not
  // exist.
  if (serve < 0 || !api.waitForStarts("runner.execution-claim-next", 1, 30s)) {
    std::fprintf(stderr, "idle_memory_bench: the runner did not reach its first claim; see %s/serve.log\n",
                 dir.c_str());
    rc = 1;
  } else {
    const pid_t raw = spawn({"/proc/self/exe", "--reference", api.url() + "/"}, {}, dir + "/reference.log");
    // Sleeps to a fixed moment, not for a fixed length: if the first claim took 4 seconds, about
    // 56 remain.
    std::this_thread::sleep_until(start + kIdleAfterStart);
    const Figures runner = measure(serve);
    const Figures plain = measure(raw);
    std::printf("idle runner serve after %llds; target at most %.0f MB\n",
                static_cast<long long>(kIdleAfterStart.count()), kTargetMB);
    printFigures("  runner serve          ", runner);
    printFigures("  one client request    ", plain);
    // The figure is 0 when the reference did not start or has ended, and the division is then
    // skipped.
    if (plain.status.at("VmRSS") > 0) {
      std::printf("ratio idle runner / client reference: %.2f\n",
                  static_cast<double>(runner.status.at("VmRSS")) / static_cast<double>(plain.status.at("VmRSS")));
    }
    if (mappings) printMappings(serve, 25);
    stop(raw);
  }
  stop(serve);
  // After a failure the directory is kept, because the message above points to the log in it.
  if (rc == 0) std::filesystem::remove_all(dir);
  return rc;
}
