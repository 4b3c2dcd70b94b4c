#include "landlockexec/lifetime.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/oserror.h"
#include "base/subreaper.h"
#include "landlockexec/landlock.h"

namespace landlockexec {
namespace {

constexpr int kHelperFailed = 125;

base::Result<> writeProcFile(const std::string& path, const std::string& text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return base::fail(base::pathError("write", path, errno));
  }
  return {};
}

base::Result<> privateMounts() {
  // Nothing mounted for this run may show up in the namespace it came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::fail(base::syscallError("mount", errno));
  }
  return {};
}

// The wait status of a process ended by sig.
int signalledStatus(int sig) { return sig & 0x7f; }

// Hands the command's wait status to the helper; a helper gone meanwhile
// has nobody left to tell.
void sendStatus(int fd, int status) {
  (void)base::writeAll(fd, std::string_view(reinterpret_cast<const char*>(&status), sizeof status));
}

// Reaps every process of the namespace, each already sent SIGKILL.
void reapAll() {
  int status;
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

// The command's status, or one saying the first ending signal ended it.
int waitForCommand(pid_t command, const sigset_t& signals) {
  const auto [status, signal] = base::waitForCommand(command, signals);
  return signal != 0 ? signalledStatus(signal) : status;
}

// The namespace's init: runs the command, then kills what it left.
[[noreturn]] void runInit(const std::function<bool()>& inNamespace, const std::function<void()>& command,
                          const sigset_t& original, int helperAlive, int statusOut) {
  // The namespace dies with its init, and its init with the helper.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd alive{helperAlive, POLLIN, 0};
  if (::poll(&alive, 1, 0) != 0) ::_exit(kHelperFailed);  // the helper is already gone
  if (!inNamespace()) {
    sendStatus(statusOut, kHelperFailed << 8);
    ::_exit(0);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "quarnel-landlock-exec: fork: %s\n", base::errnoText(errno).c_str());
    ::_exit(kHelperFailed);
  }
  if (pid == 0) {
    ::close(helperAlive);
    ::close(statusOut);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    command();
    ::_exit(kHelperFailed);
  }
  // As init, this process gets none of the ending signals; the helper
  // kills it instead.
  // Orphans of the command come here meanwhile; each is reaped as it ends.
  int status = 0;
  for (;;) {
    int any = 0;
    const pid_t reaped = ::waitpid(-1, &any, 0);
    if (reaped == pid) {
      status = any;
      break;
    }
    if (reaped < 0 && errno != EINTR) break;
  }
  ::kill(-1, SIGKILL);
  reapAll();
  sendStatus(statusOut, status);
  ::_exit(0);
}

int runInNamespace(const std::function<bool()>& inNamespace, const std::function<void()>& command,
                   const sigset_t& signals, const sigset_t& original) {
  int alive[2], status[2];
  if (::pipe2(alive, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "quarnel-landlock-exec: pipe: %s\n", base::errnoText(errno).c_str());
    return kHelperFailed << 8;
  }
  const pid_t init = ::fork();
  if (init < 0) {
    std::fprintf(stderr, "quarnel-landlock-exec: fork: %s\n", base::errnoText(errno).c_str());
    return kHelperFailed << 8;
  }
  if (init == 0) {
    ::close(alive[1]);
    ::close(status[0]);
    runInit(inNamespace, command, original, alive[0], status[1]);
  }
  ::close(alive[0]);
  ::close(status[1]);
  int ending = 0;
  for (;;) {
    int initStatus;
    const pid_t reaped = ::waitpid(init, &initStatus, WNOHANG);
    if (reaped == init || (reaped < 0 && errno != EINTR)) break;
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&signals, &info);
    if (sig > 0 && sig != SIGCHLD && ending == 0) {
      ending = sig;
      // Killing the init ends the whole namespace; its reaping below
      // comes only after every process in it is gone.
      ::kill(init, SIGKILL);
    }
  }
  int commandStatus = 0;
  ssize_t got;
  while ((got = ::read(status[0], &commandStatus, sizeof commandStatus)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  ::close(alive[1]);
  if (ending != 0) return signalledStatus(ending);
  if (got != static_cast<ssize_t>(sizeof commandStatus)) return signalledStatus(SIGKILL);
  return commandStatus;
}

int runAsSubreaper(const std::function<void()>& command, const sigset_t& signals, const sigset_t& original) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "quarnel-landlock-exec: prctl: %s\n", base::errnoText(errno).c_str());
    return kHelperFailed << 8;
  }
  // Signals scoped to this helper's own domain: its kill(-1) then reaches
  // every descendant at once, however fast they fork, and nothing else of
  // its user. Without the scope this form does not run.
  if (auto scoped = scopeSignalsToDescendants(); !scoped) {
    std::fprintf(stderr, "quarnel-landlock-exec: signal scope: %s; the command is not run\n",
                 scoped.error().text().c_str());
    return kHelperFailed << 8;
  }
  // Before the command exists, so that nothing it does can take it away.
  const base::ChildScan scan;
  const pid_t helper = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "quarnel-landlock-exec: fork: %s\n", base::errnoText(errno).c_str());
    return kHelperFailed << 8;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != helper) ::_exit(kHelperFailed);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    command();
    ::_exit(kHelperFailed);
  }
  const int status = waitForCommand(pid, signals);
  base::endDescendantsOrSay(scan, "quarnel-landlock-exec", "", base::DescendantKill::SignalScope);
  return status;
}

}  // namespace

base::Result<Isolation> isolate() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) == 0) {
    TRY(privateMounts());
    return Isolation{true};
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC) != 0) return Isolation{};
  // The same ids inside, so files keep their owners.
  TRY(writeProcFile("/proc/self/setgroups", "deny"));
  TRY(writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"));
  TRY(writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"));
  TRY(privateMounts());
  return Isolation{true};
}

int runToTheEnd(const Isolation& isolation, const std::function<bool()>& inNamespace,
                const std::function<void()>& command) {
  const sigset_t signals = base::supervisedSignals();
  sigset_t original;
  ::sigprocmask(SIG_BLOCK, &signals, &original);
  // The runner starts this helper with SIGKILL as its parent-death signal,
  // which would end the helper before it could end the run (a subreaper's
  // descendants would keep running). SIGTERM instead, now blocked and so
  // waited for: a runner killed outright still takes the whole run along.
  int parentDeath = 0;
  if (::prctl(PR_GET_PDEATHSIG, &parentDeath) == 0 && parentDeath != 0) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return isolation.namespaces ? runInNamespace(inNamespace, command, signals, original)
                              : runAsSubreaper(command, signals, original);
}

}  // namespace landlockexec
