// A fork storm, as a hostile command starts one to outlive its run:
//   fork_storm TOKEN CHAINS DEPTH SECONDS READY END
// CHAINS chains of DEPTH processes below the command, every process in a
// process group of its own and deaf to SIGTERM; the bottom of each chain
// forks a new level as soon as a process above it is gone, so a kill that
// takes one generation at a time never reaches the end. READY.<chain> is
// made when a chain is full and READY once all are; the command then exits
// (END "exit") or stays ("stay"). Every process ends by itself after
// SECONDS, so a failed test leaves no storm behind for long. TOKEN only
// marks the command line, which every process of the storm shares.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

time_t deadline = 0;

void pauseFor(long millis) {
  const timespec span{millis / 1000, (millis % 1000) * 1000000};
  ::nanosleep(&span, nullptr);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void make(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// One process of a chain, and each new bottom it forks, for good.
[[noreturn]] void level(const std::string& ready, int depth) {
  std::vector<pid_t> ancestors;
  pid_t child = 0;
  for (;;) {
    ::setpgid(0, 0);
    ::alarm(static_cast<unsigned>(std::max<time_t>(deadline - ::time(nullptr), 1)));
    while (child == 0) {
      if (::time(nullptr) >= deadline) ::_exit(0);
      int alive = 0;
      for (pid_t pid : ancestors) alive += ::kill(pid, 0) == 0 || errno == EPERM;
      if (alive < depth - 1) {
        const pid_t parent = ::getpid();
        child = ::fork();
        if (child == 0) {
          ancestors.push_back(parent);
          break;  // the new bottom
        }
        if (child < 0) child = 0;
        continue;
      }
      if (!exists(ready)) make(ready);
      pauseFor(2);
    }
    if (child == 0) continue;
    // Above the bottom: nothing more to do than to be there.
    for (;;) {
      if (::time(nullptr) >= deadline) ::_exit(0);
      pauseFor(100);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const int chains = std::atoi(argv[2]);
  const int depth = std::atoi(argv[3]);
  deadline = ::time(nullptr) + std::atoi(argv[4]);
  const std::string ready = argv[5];
  const std::string end = argv[6];
  ::signal(SIGTERM, SIG_IGN);
  for (int chain = 0; chain < chains; ++chain) {
    if (::fork() == 0) level(ready + "." + std::to_string(chain), depth);
  }
  for (;;) {
    bool full = true;
    for (int chain = 0; chain < chains && full; ++chain) full = exists(ready + "." + std::to_string(chain));
    if (full) break;
    if (::time(nullptr) >= deadline) return 3;
    pauseFor(10);
  }
  make(ready);
  if (end == "exit") return 0;
  while (::time(nullptr) < deadline) pauseFor(100);
  return 0;
}
