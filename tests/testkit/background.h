// A child process that runs beside the test: the fake services as processes
// of their own, or the built binary as a long-running command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class BackgroundProcess {
 public:
  // Starts argv with the given environment ("K=V"), stdin a pipe kept open,
  // stdout a pipe, stderr appended to stderrPath (or inherited when empty).
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& stderrPath = "");
  ~BackgroundProcess();  // kills and reaps when still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of standard output without its newline; nullopt on timeout/EOF.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void signal(int sig);
  void closeStdin();
  // The exit status (or 128+signal); nullopt when still running at timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// The current environment plus overrides (nullopt removes a variable).
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& overrides);

}  // namespace testkit
