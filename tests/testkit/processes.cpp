/*
 * Answers questions about processes by reading /proc afresh on each call, so an answer is a
 * snapshot that can be out of date once it is returned. The polling loop turns such a one-time
 * check into a wait. A unique test name put on a command line can serve as the token that the scan
 * looks for.
 */
#include "testkit/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace testkit {

namespace {

// The whole of /proc/<pid>/cmdline, or "" once the process is gone; plain
// reads, since a stream throws when the process exits under it.
std::string commandLine(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[4096];
  // Arguments in cmdline end in NUL bytes, which append with a length keeps, so a token with a
  // space does not match across two arguments.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The command name may hold brackets itself: in "7 (a) b) Z" the last one ends it, and the state
  // is two characters on.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string uniqueTestName(const std::string& what) {
  static std::atomic<int> counter{0};
  return "test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::vector<pid_t> processesWithCommandLine(const std::string& token, const std::string& unless) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (pid == self) continue;
    const std::string cmdline = commandLine(name.c_str());
    if (cmdline.find(token) == std::string::npos) continue;
    // An empty string is found in every text, so without the first test the default would drop
    // every process.
    if (!unless.empty() && cmdline.find(unless) != std::string::npos) continue;
    found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a state reached during the final sleep or a bound of zero.
  return pred();
}

}  // namespace testkit
