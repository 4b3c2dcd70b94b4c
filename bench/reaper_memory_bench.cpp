// What the reaper of a run holds while the runner rewrites its memory: a
// process of 256 MiB starts one command under the reaper and one plainly,
// forks a copy of itself (what a reaper forked from the runner would be),
// then rewrites every page. Prints the resident memory of each and their
// ratios to the plain child: the reaper's stays near it, the fork's tracks
// the rewritten pages.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kRunnerBytes = size_t(256) << 20;

long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

pid_t readPid(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("reaper-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<char> memory(kRunnerBytes, 1);

  auto ctx = base::Context::withCancel(base::Context::background());
  const auto start = [&](bool reaper, const std::string& file) {
    return std::thread([&ctx, reaper, file] {
      base::ProcessOptions options;
      // Under the reaper its pid is the command's parent; plainly the command's own.
      options.argv = {"/bin/sh", "-c",
                      std::string("echo ") + (reaper ? "$PPID" : "$$") + " > " + file + ".tmp && mv " + file + ".tmp " +
                          file + " && exec sleep 600"};
      if (reaper) options.reaper = QS_REAPER_PATH;
      (void)base::runProcess(ctx, options);
    });
  };
  std::thread underReaper = start(true, dir + "/reaper");
  std::thread plain = start(false, dir + "/plain");
  const pid_t reaper = readPid(dir + "/reaper");
  const pid_t child = readPid(dir + "/plain");
  const pid_t fork = ::fork();
  if (fork == 0) {
    for (;;) ::pause();
  }
  // The runner rewrites its pages while the run goes on.
  std::memset(memory.data(), 2, memory.size());
  std::this_thread::sleep_for(200ms);

  const long reaperKB = residentKB(reaper);
  const long childKB = residentKB(child);
  const long forkKB = residentKB(fork);
  std::printf("runner rewrote %zu MiB\n", kRunnerBytes >> 20);
  std::printf("resident kB: plain child %ld, reaper %ld, forked copy %ld\n", childKB, reaperKB, forkKB);
  if (childKB > 0) {
    std::printf("ratio reaper/plain child: %.2f\n", double(reaperKB) / double(childKB));
    std::printf("ratio forked copy/plain child: %.2f\n", double(forkKB) / double(childKB));
  }

  ::kill(fork, SIGKILL);
  ::waitpid(fork, nullptr, 0);
  ctx.cancel();
  underReaper.join();
  plain.join();
  std::filesystem::remove_all(dir);
  return reaper > 0 && child > 0 ? 0 : 1;
}
