// quarnel-reaper: runs one command as a subreaper and ends every process it
// started with it (README.md).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/oserror.h"
#include "base/proc_stat.h"
#include "base/strconv.h"
#include "base/subreaper.h"

namespace {

constexpr int kReaperFailed = 125;
constexpr int kNotStarted = 127;
// A year: as good as no end to a stop, and far from the clock's limit.
constexpr std::chrono::milliseconds kMaxGrace = std::chrono::hours(24 * 365);

struct Options {
  int reportFd = -1;
  int heldFd = -1;
  std::chrono::milliseconds grace{0};
  std::string program;
  std::vector<std::string> argv;
};

int reportFd = -1;

// One line, one message. Never waits: a channel someone else filled loses
// the line, and a caller missing the last line confirms nothing.
void report(const std::string& line) {
  if (reportFd < 0) return;
  const std::string text = line + "\n";
  if (::send(reportFd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != ENOTSOCK) return;
  (void)!::write(reportFd, text.data(), text.size());
}

[[noreturn]] void refuse(const std::string& reason) {
  report("failed " + reason);
  std::fprintf(stderr, "quarnel-reaper: %s\n", reason.c_str());
  ::_exit(kReaperFailed);
}

Options parse(int argc, char** argv) {
  Options options;
  int i = 1;
  const auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) refuse(std::string(name) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--report-fd") {
      auto fd = base::parseInt(value("--report-fd"));
      if (!fd || *fd < 3 || *fd > 1 << 20) refuse("--report-fd must be a descriptor above 2");
      options.reportFd = static_cast<int>(*fd);
      reportFd = options.reportFd;
    } else if (arg == "--held-fd") {
      auto fd = base::parseInt(value("--held-fd"));
      if (!fd || *fd < 3 || *fd > 1 << 20) refuse("--held-fd must be a descriptor above 2");
      options.heldFd = static_cast<int>(*fd);
    } else if (arg == "--grace") {
      auto ms = base::parseInt(value("--grace"));
      if (!ms || *ms < 0) refuse("--grace must be a number of milliseconds");
      // Saturated: the deadline is now plus the grace, which must not wrap.
      options.grace = std::min(std::chrono::milliseconds(*ms), kMaxGrace);
    } else if (arg == "--program") {
      options.program = value("--program");
    } else {
      refuse("unknown option " + base::quote(arg));
    }
  }
  for (; i < argc; ++i) options.argv.emplace_back(argv[i]);
  if (options.argv.empty()) refuse("no command after --");
  return options;
}

// Starts the command in a new session; returns its pid once it runs.
pid_t start(const Options& options, pid_t reaper) {
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) refuse("pipe: " + base::errnoText(errno));
  const pid_t pid = ::fork();
  if (pid < 0) refuse("fork: " + base::errnoText(errno));
  if (pid == 0) {
    ::close(failed[0]);
    int err = 0;
    // The command dies with the reaper, whatever ended it.
    if (::setsid() < 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    if (err == 0 && ::getppid() != reaper) ::_exit(kNotStarted);
    if (err == 0) {
      // Default dispositions, as any child of the runner gets: a launcher in
      // front may have left SIGTERM ignored, and the stop must reach it.
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> args;
      for (const std::string& arg : options.argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      if (options.program.empty()) {
        ::execvp(args.front(), args.data());
      } else {
        ::execv(options.program.c_str(), args.data());
      }
      err = errno;
    }
    (void)!::write(failed[1], &err, sizeof err);
    ::_exit(kNotStarted);
  }
  ::close(failed[1]);
  int err = 0;
  ssize_t got;
  while ((got = ::read(failed[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(failed[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    report("exec " + std::to_string(err));
    const std::string name = options.program.empty() ? options.argv.front() : options.program;
    std::fprintf(stderr, "quarnel-reaper: %s: %s\n", name.c_str(), base::errnoText(err).c_str());
    ::_exit(kNotStarted);
  }
  return pid;
}

// The pipe behind descriptor fd, when it is one.
std::optional<std::pair<dev_t, ino_t>> pipeOf(int dirFd, const char* name) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, 0) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The children of pid, over all its threads.
std::vector<pid_t> childrenOf(pid_t pid) { return base::childrenOf(AT_FDCWD, pid); }

// Whether a descendant left when the command ended still holds the pipe of
// this process's standard output or error, as the command's own output:
// where no reaper ends it, the caller would wait for that pipe. Bounded:
// past kMaxScanned processes what is left unseen counts as not holding.
bool outputHeldByDescendant() {
  constexpr size_t kMaxScanned = 4096;
  std::vector<std::pair<dev_t, ino_t>> outputs;
  for (const char* fd : {"/proc/self/fd/1", "/proc/self/fd/2"}) {
    if (auto pipe = pipeOf(AT_FDCWD, fd)) outputs.push_back(*pipe);
  }
  if (outputs.empty()) return false;
  std::vector<pid_t> pending = childrenOf(::getpid());
  for (size_t scanned = 0; !pending.empty() && scanned < kMaxScanned; ++scanned) {
    const pid_t pid = pending.back();
    pending.pop_back();
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const int dirFd = ::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) continue;
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
      ::close(dirFd);
      continue;
    }
    bool held = false;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      auto pipe = pipeOf(dirFd, entry->d_name);
      if (pipe && std::find(outputs.begin(), outputs.end(), *pipe) != outputs.end()) {
        held = true;
        break;
      }
    }
    ::closedir(dir);
    if (held) return true;
    for (pid_t child : childrenOf(pid)) pending.push_back(child);
  }
  return false;
}

// outputHeldByDescendant, asked again for a moment: a child forked just
// before the command ended may not have redirected its output yet.
bool outputStillHeld() {
  constexpr auto kSettle = std::chrono::milliseconds(50);
  for (int check = 0; check < 4; ++check) {
    if (!outputHeldByDescendant()) return false;
    if (check < 3) {
      const timespec settle{0, std::chrono::nanoseconds(kSettle).count()};
      ::nanosleep(&settle, nullptr);
    }
  }
  return true;
}

// After a stop: SIGTERM to the command's group, then up to grace for the
// command to end. True with its status when it did.
bool endWithinGrace(pid_t command, std::chrono::milliseconds grace, int& status) {
  ::kill(-command, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  for (;;) {
    for (pid_t reaped; (reaped = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (reaped == command) return true;
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    (void)::sigtimedwait(&child, nullptr, &wait);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An ignored SIGCHLD survives exec: the kernel would then reap the
  // children itself, losing the command's status (the wait for it would
  // never end) and freeing a child's pid between a scan and its kill.
  ::signal(SIGCHLD, SIG_DFL);
  const sigset_t signals = base::supervisedSignals();
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  const Options options = parse(argc, argv);
  // Not dumpable: the runner's user (the command's, too) can then neither
  // trace this process nor reach its descriptors through /proc.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) refuse("prctl: " + base::errnoText(errno));
  if (options.reportFd >= 0 && ::fcntl(options.reportFd, F_SETFD, FD_CLOEXEC) != 0) {
    reportFd = -1;
    refuse("--report-fd " + std::to_string(options.reportFd) + ": " + base::errnoText(errno));
  }
  if (options.heldFd >= 0 && ::fcntl(options.heldFd, F_SETFD, FD_CLOEXEC) != 0) {
    refuse("--held-fd " + std::to_string(options.heldFd) + ": " + base::errnoText(errno));
  }
  // The parent's death is a stop: SIGTERM, now blocked and so waited for.
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) refuse("prctl: " + base::errnoText(errno));
  if (::getppid() != parent) refuse("the parent ended before the command started");
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) refuse("prctl: " + base::errnoText(errno));
  // Before the command exists, so that nothing it does can take these away.
  const base::ChildScan scan;
  if (!scan.usable()) refuse("open /proc: " + base::errnoText(errno));

  const pid_t command = start(options, ::getpid());
  report("started " + std::to_string(command));

  const auto [commandStatus, stoppedBy] = base::waitForCommand(command, signals);
  // Said before the holders are ended, on a descriptor of its own.
  if (options.heldFd >= 0) {
    if (stoppedBy == 0 && outputStillHeld()) (void)!::write(options.heldFd, "held\n", 5);
    ::close(options.heldFd);
  }
  int status = commandStatus;
  if (stoppedBy != 0) {
    const bool ended = options.grace.count() > 0 && endWithinGrace(command, options.grace, status);
    // As if the signal that stopped the run had ended the command.
    if (!ended) status = stoppedBy & 0x7f;
  }
  // Within the bound whose end its caller awaits before a SIGKILL. The last
  // line tells the caller whether the run's tree is known to be empty: a
  // reaper that ends without it (killed first) confirmed nothing.
  const base::EndedDescendants ended = base::endDescendantsOrSay(scan, "quarnel-reaper", ", left to the caller");
  // Said first: a caller takes a death by any other signal for a kill.
  if (!WIFEXITED(status)) report("signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL));
  report(ended.complete ? "ended" : "left " + base::leftText(ended));
  base::endLike(status);
}
