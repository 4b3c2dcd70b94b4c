#include "base/subreaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace base {
namespace {

// The parent field of /proc/<pid>/stat, or 0.
pid_t parentOf(int proc, const char* pid) {
  const auto stat = readProcStat(proc, pid);
  return stat ? stat->parent : 0;
}

// Whether a child of this process lives (or is a zombie not yet reaped).
bool anyChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Waits up to `wait` for a child to change, by SIGCHLD when the caller
// blocks it (as both subreapers do), else by sleeping.
void awaitChild(std::chrono::milliseconds wait) {
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  const timespec span{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
  if (sigismember(&blocked, SIGCHLD) == 1) {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    (void)::sigtimedwait(&child, nullptr, &span);
  } else {
    ::nanosleep(&span, nullptr);
  }
}

using Clock = std::chrono::steady_clock;

// Reaps every child that has ended, until the bound; false once no child
// is left at all.
bool reapEnded(Clock::time_point until = Clock::time_point::max()) {
  for (;;) {
    int status;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return false;
    if (reaped == 0 || (reaped < 0 && errno != EINTR) || Clock::now() >= until) return true;
  }
}

// At the bound: what the children still are, when any is left.
EndedDescendants leftAtBound(const ChildScan& scan) {
  if (!reapEnded()) return {};
  return EndedDescendants{false, scan.children()};
}

// One pass over the tree below this process, top down: each process is
// stopped before its list of children is read, so that the list is whole
// (a fork under way when the stop comes fails). Adds what it met to
// stopped; true when it met one not there before. Gives up at until, even
// midway: a wide tree takes longer to walk than the bound allows.
bool stopPass(const ChildScan& scan, std::unordered_set<pid_t>& stopped, Clock::time_point until) {
  bool found = false;
  std::unordered_set<pid_t> visited;
  std::vector<pid_t> next = scan.children();
  while (!next.empty() && Clock::now() < until) {
    const pid_t pid = next.back();
    next.pop_back();
    // Lists read at different times may name a reused pid twice.
    if (!visited.insert(pid).second) continue;
    if (stopped.insert(pid).second) found = true;
    ::kill(pid, SIGSTOP);
    for (pid_t child : scan.childrenOf(pid)) next.push_back(child);
  }
  return found;
}

}  // namespace

ChildScan::ChildScan() : self_(::getpid()) {
  proc_.reset(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char path[64];
  std::snprintf(path, sizeof path, "%d/task/%d/children", static_cast<int>(self_), static_cast<int>(self_));
  children_.reset(proc_ ? ::openat(proc_.get(), path, O_RDONLY | O_CLOEXEC) : -1);
}

bool ChildScan::readChildren(std::vector<pid_t>& pids) const {
  if (!children_ || ::lseek(children_.get(), 0, SEEK_SET) != 0) return false;
  std::string text;
  if (!readToEnd(children_.get(), text)) return false;
  pids = parsePidList(text);
  return true;
}

std::vector<pid_t> ChildScan::children() const {
  std::vector<pid_t> pids;
  // An empty list is taken at its word only when no child lives: a list
  // masked by an empty file reads empty too.
  if (readChildren(pids) && (!pids.empty() || !anyChild())) return pids;
  return childrenByParent();
}

std::vector<pid_t> ChildScan::childrenByParent() const {
  std::vector<pid_t> pids;
  if (!proc_ || ::lseek(proc_.get(), 0, SEEK_SET) != 0) return pids;
  forEachPidEntry(proc_.get(), [&](pid_t pid, const char* name) {
    if (pid != self_ && parentOf(proc_.get(), name) == self_) pids.push_back(pid);
  });
  return pids;
}

std::vector<pid_t> ChildScan::childrenOf(pid_t pid) const {
  if (!proc_) return {};
  return base::childrenOf(proc_.get(), pid);
}

EndedDescendants endDescendants(const ChildScan& scan, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    if (!reapEnded(until)) return {};  // no child left
    std::unordered_set<pid_t> stopped;
    while (stopPass(scan, stopped, until) && Clock::now() < until) {
    }
    // Stopped, they die on SIGKILL without running another instruction.
    // Every one is killed, the bound past or not: none is left stopped.
    for (pid_t pid : stopped) ::kill(pid, SIGKILL);
    if (Clock::now() >= until) return leftAtBound(scan);
    awaitChild(std::chrono::milliseconds(20));
  }
}

EndedDescendants endScopedDescendants(const ChildScan& scan, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  for (;;) {
    if (!reapEnded(until)) return {};
    // Never this process itself; outside the domain nobody.
    ::kill(-1, SIGKILL);
    if (Clock::now() >= until) return leftAtBound(scan);
    awaitChild(std::chrono::milliseconds(20));
  }
}

std::string leftText(const EndedDescendants& ended) {
  std::string pids;
  for (pid_t pid : ended.left) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
  return pids.empty() ? "(children not listed)" : pids;
}

EndedDescendants endDescendantsOrSay(const ChildScan& scan, const char* program, const char* note,
                                     DescendantKill kill) {
  EndedDescendants ended = kill == DescendantKill::SignalScope ? endScopedDescendants(scan, kEndDescendantsBound)
                                                               : endDescendants(scan, kEndDescendantsBound);
  if (ended.complete) return ended;
  std::fprintf(stderr, "%s: processes still there after %lld ms%s: %s\n", program,
               static_cast<long long>(kEndDescendantsBound.count()), note, leftText(ended).c_str());
  return ended;
}

sigset_t supervisedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

CommandWait waitForCommand(pid_t command, const sigset_t& signals) {
  for (;;) {
    int status = 0;
    for (pid_t reaped; (reaped = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (reaped == command) return {status, 0};
    }
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&signals, &info);
    if (sig > 0 && sig != SIGCHLD) return {0, sig};
  }
}

[[noreturn]] void endLike(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  // The command's core (if any) was its own; this process leaves none.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // a signal whose default is to be ignored
}

}  // namespace base
