#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/sigpipe.h"

extern char** environ;

namespace base {

namespace {

using std::chrono::nanoseconds;

// Indexed by signal number; Linux's descriptions, first letter lowered.
constexpr std::string_view kSignalTexts[] = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

constexpr size_t kChunk = 64 * 1024;
// What stopCapture still reads from a pipe a descendant keeps writing to.
constexpr size_t kDrainBudget = 1 << 20;
// How often the child's exit is polled for where pidfds are unavailable.
constexpr nanoseconds kReapTick = std::chrono::milliseconds(20);
constexpr nanoseconds kLongWait = std::chrono::hours(1);
// How long a reaper told to stop may take before its group gets SIGKILL.
constexpr nanoseconds kReaperGrace = std::chrono::seconds(5);

Error execError(const std::string& name, const Error& cause) {
  return Error::wrap("exec: " + quote(name) + ": " + cause.text(), {cause});
}

const Error& relativeToDot() {
  static const Error err("cannot run executable found relative to current directory");
  return err;
}

Result<> findExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fail(pathError("stat", file, errno));
  if (!S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return {};
  return fail(osError(EACCES));
}

// "chdir <dir>: <reason>" says more than the spawn's own error would.
Result<> checkDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(pathError("chdir", dir, errno));
  return {};
}

// For a repeated key the last entry wins, in the position of that entry.
std::vector<std::string> dedupEnvironment(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=');
    if (eq == std::string::npos) {
      if (!it->empty()) out.push_back(*it);
      continue;
    }
    if (seen.insert(std::string_view(*it).substr(0, eq)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> childEnvironment(const ProcessOptions& options) {
  if (options.env) return dedupEnvironment(*options.env);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // Shells trust PWD over getcwd(); keep it true for the new directory.
  if (!options.dir.empty()) env.push_back("PWD=" + TRY(filepath::abs(options.dir)));
  return dedupEnvironment(env);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Keeps our descriptors off 0-2 so that the child's dup2 onto them always
// clears close-on-exec.
Result<> moveAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(syscallError("fcntl", errno));
  fd.reset(moved);
  return {};
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(syscallError("pipe2", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  TRY(moveAboveStdio(p.read));
  TRY(moveAboveStdio(p.write));
  return p;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes without letting a reader that went away raise SIGPIPE in this
// process.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  QuietPipe quiet;
  return ::write(fd, data, size);
}

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The descriptors the child gets as 0, 1 and 2; -1 for stdin is /dev/null.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// What the child does between clone and exec, all prepared beforehand:
// the child shares our memory and may only make system calls.
struct SpawnPlan {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  ChildStdio stdio;
  const char* dir = nullptr;  // or null
  const UniqueFd* extra = nullptr;
  size_t extraCount = 0;
  bool newSessionKeyring = false;
  pid_t parent = 0;
  int error = 0;  // set by the child when it fails before exec
  // With ProcessOptions::endDescendants, the reaper's own memory is a
  // copy: it writes a failure before the command's exec here instead.
  int report = -1;
};

[[noreturn]] void childFails(SpawnPlan& plan, int err) {
  plan.error = err;
  if (plan.report >= 0) (void)!::write(plan.report, &err, sizeof err);
  ::_exit(127);
}

void moveTo(SpawnPlan& plan, int from, int to) {
  if (::dup2(from, to) < 0) childFails(plan, errno);
}

// Closes the descriptors first..last with system calls alone (this runs
// between clone and exec). close_range came with Linux 5.9; before it, each
// descriptor that /proc/self/fd lists is closed, and without /proc each one
// below the soft RLIMIT_NOFILE (that limit may be huge in a container: the
// listing comes first).
void closeDescriptors(unsigned first, unsigned last) {
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    struct rlimit limit {};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    for (rlim_t fd = first; fd < end && fd <= last; ++fd) ::close(static_cast<int>(fd));
    return;
  }
  alignas(dirent64) char entries[1024];
  for (long n; (n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
    for (long at = 0; at < n; at += reinterpret_cast<const dirent64*>(entries + at)->d_reclen) {
      const char* name = reinterpret_cast<const dirent64*>(entries + at)->d_name;
      unsigned long fd = 0;
      const char* c = name;
      for (; *c >= '0' && *c <= '9' && fd <= last; ++c) fd = fd * 10 + static_cast<unsigned long>(*c - '0');
      if (c != name && *c == '\0' && fd != static_cast<unsigned long>(dir) && fd >= first && fd <= last) {
        ::close(static_cast<int>(fd));
      }
    }
  }
  ::close(dir);
}

// Everything the child does before it executes the program (or, with
// endDescendants, starts it under the reaper), parentDeath being the
// signal our death sends it.
void prepareChild(SpawnPlan& plan, int parentDeath) {
  // Default dispositions first: our handlers must never run in here.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
  }
  // The child dies with us: a runner killed outright leaves no agent,
  // installer or Git behind. If we died before the request took, no
  // signal will come, so look.
  if (::prctl(PR_SET_PDEATHSIG, parentDeath) != 0) childFails(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  // Its own process group, so that the group can be killed whole.
  if (::setpgid(0, 0) != 0) childFails(plan, errno);
  if (plan.stdio.in >= 0) {
    moveTo(plan, plan.stdio.in, STDIN_FILENO);
  } else {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) childFails(plan, errno);
    if (null != STDIN_FILENO) {
      moveTo(plan, null, STDIN_FILENO);
      ::close(null);
    }
  }
  moveTo(plan, plan.stdio.out, STDOUT_FILENO);
  moveTo(plan, plan.stdio.err, STDERR_FILENO);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) childFails(plan, errno);
  // A kernel without keyrings has nothing to leave.
  if (plan.newSessionKeyring && ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    childFails(plan, errno);
  }
  // Each extra source sits above every target (see extraSources), so no
  // dup2 overwrites a source still to be copied.
  for (size_t i = 0; i < plan.extraCount; ++i) {
    moveTo(plan, plan.extra[i].get(), STDERR_FILENO + 1 + static_cast<int>(i));
  }
  // Descriptors that some library opened without close-on-exec stay here
  // (the reaper's report descriptor, above them all, aside).
  const unsigned first = STDERR_FILENO + 1 + static_cast<unsigned>(plan.extraCount);
  if (plan.report < 0) {
    closeDescriptors(first, ~0U);
  } else {
    if (static_cast<unsigned>(plan.report) > first) closeDescriptors(first, plan.report - 1);
    closeDescriptors(plan.report + 1, ~0U);
  }
}

[[noreturn]] void executeProgram(SpawnPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  plan.error = errno;
  ::_exit(127);
}

int childMain(void* arg) {
  SpawnPlan& plan = *static_cast<SpawnPlan*>(arg);
  // The child dies with us: a runner killed outright leaves no agent,
  // installer or Git behind.
  prepareChild(plan, SIGKILL);
  executeProgram(plan);
}

// The signals that end the reaper's run, and SIGCHLD; blocked, so that the
// reaper waits for them.
sigset_t reaperSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&set, sig);
  return set;
}

// SIGKILL to every child of the reaper, read from /proc without allocating
// (the reaper is a fork of a process with threads).
void killChildren() {
  char path[64] = "/proc/self/task/";
  size_t at = std::strlen(path);
  char digits[16];
  size_t n = 0;
  for (long pid = ::getpid(); pid > 0 || n == 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/children", sizeof "/children");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  long pid = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else if (pid > 0) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
}

// Kills and reaps every descendant: each one killed leaves its children to
// the reaper, and the next round takes them.
void endDescendants() {
  for (;;) {
    killChildren();
    int status;
    const pid_t reaped = ::waitpid(-1, &status, 0);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) return;  // no child left
  }
}

// Ends the reaper as status says the command ended.
[[noreturn]] void endLike(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  // The command's core (if any) was its own; the reaper leaves none.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(sig, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);  // a signal whose default is to be ignored
}

int commandMain(void* arg) {
  SpawnPlan& plan = *static_cast<SpawnPlan*>(arg);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    plan.error = errno;
    ::_exit(127);
  }
  if (::getppid() != plan.parent) ::_exit(127);
  executeProgram(plan);
}

// The reaper: the child this process started, a subreaper that runs the
// command as its own child. Whatever the command's descendants do (a new
// session, a double fork), they stay below it; when the command exits, or
// the reaper is told to stop (SIGTERM, or our death), it kills and reaps
// them all and ends as the command did.
[[noreturn]] void reaperMain(SpawnPlan& plan) {
  prepareChild(plan, SIGTERM);
  const sigset_t waited = reaperSignals();
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) childFails(plan, errno);
  constexpr size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) childFails(plan, errno);
  plan.parent = ::getpid();
  const pid_t command =
      ::clone(commandMain, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (command < 0) childFails(plan, errno);
  if (plan.error != 0) {
    endDescendants();
    childFails(plan, plan.error);
  }
  ::close(plan.report);
  int status = 0;
  for (bool running = true; running;) {
    int any = 0;
    for (pid_t reaped; (reaped = ::waitpid(-1, &any, WNOHANG)) > 0;) {
      if (reaped == command) {
        status = any;
        running = false;
      }
    }
    if (!running) break;
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig > 0 && sig != SIGCHLD) {
      status = sig & 0x7f;  // as if that signal had ended the command
      running = false;
    }
  }
  endDescendants();
  endLike(status);
}

// Forks the reaper, which starts the command; returns once it did, or with
// the reaper's failure.
Result<pid_t> spawnUnderReaper(const std::string& program, SpawnPlan& plan, size_t extraCount) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(syscallError("pipe2", errno));
  UniqueFd reportRead(fds[0]);
  // Above the child's targets 0 .. 3+n-1, as the extra sources are.
  UniqueFd report(::fcntl(fds[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1 + static_cast<int>(extraCount) + 1));
  const int dupErr = errno;
  ::close(fds[1]);
  if (!report) return fail(syscallError("fcntl", dupErr));
  plan.report = report.get();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) reaperMain(plan);
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(pathError("fork/exec", program, forkErr));
  report.reset();
  int err = 0;
  ssize_t got;
  while ((got = ::read(reportRead.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(pathError("fork/exec", program, err));
  }
  return pid;
}

// A vfork-style clone: we wait, suspended, until the child has executed
// the program or failed. Every signal stays blocked across the clone so
// that none is handled in the child before its dispositions are reset.
Result<pid_t> spawnChild(const std::string& program, const ProcessOptions& options,
                         const std::vector<std::string>& env, ChildStdio stdio,
                         const std::vector<UniqueFd>& extra) {
  std::vector<char*> argv = cStrings(options.argv);
  std::vector<char*> envp = cStrings(env);
  SpawnPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdio = stdio;
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  plan.extra = extra.data();
  plan.extraCount = extra.size();
  plan.newSessionKeyring = options.newSessionKeyring;
  plan.parent = ::getpid();
  if (options.endDescendants) return spawnUnderReaper(program, plan, extra.size());

  constexpr size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(syscallError("mmap", errno));
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  if (pid < 0) return fail(pathError("fork/exec", program, cloneErr));
  if (plan.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(pathError("fork/exec", program, plan.error));
  }
  return pid;
}

// Close-on-exec copies of the extra descriptors, all numbered above the
// child's targets 3 .. 3+n-1.
Result<std::vector<UniqueFd>> extraSources(const std::vector<int>& fds) {
  std::vector<UniqueFd> copies;
  for (int fd : fds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1 + static_cast<int>(fds.size()));
    if (copy < 0) return fail(syscallError("fcntl", errno));
    copies.emplace_back(copy);
  }
  return copies;
}

void signalGroup(pid_t pgid, int sig) { ::kill(-pgid, sig); }

// Owns the started child: until it is reaped, destruction kills its group
// and reaps it, so no early return leaves a process behind.
class Child {
 public:
  Child(pid_t pid, bool reaper) : pid_(pid), pidfd_(openPidfd(pid)), reaper_(reaper) {}
  ~Child() {
    if (reaped_) return;
    // A reaper ends its descendants itself, in whatever session they are.
    if (reaper_) {
      ::kill(pid_, SIGTERM);
    } else {
      signalGroup(pid_, SIGKILL);
    }
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor that polls readable once the child exits, or -1 where the
  // kernel or a sandbox refuses pidfds.
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  Clock::time_point exitTime() const { return exitTime_; }
  // User and system time of the child and the descendants it reaped.
  std::chrono::microseconds cpuTime() const {
    const auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return micros(usage_.ru_utime) + micros(usage_.ru_stime);
  }

  // Reaps the child when it has exited; never blocks.
  Result<> reapIfExited() {
    if (reaped_) return {};
    pid_t r;
    do {
      r = ::wait4(pid_, &status_, WNOHANG, &usage_);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return {};
    reaped_ = true;
    exitTime_ = Clock::now();
    // Only when something else reaped it (SIGCHLD ignored, say).
    if (r < 0) return fail(syscallError("wait", errno));
    return {};
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool reaper_ = false;
  bool reaped_ = false;
  int status_ = 0;
  struct rusage usage_ {};
  Clock::time_point exitTime_;
};

// One captured output stream.
struct Capture {
  UniqueFd fd;
  std::string* data = nullptr;
  bool* truncated = nullptr;
  size_t limit = 0;
  int stream = 0;
  const std::function<void(int, std::string_view)>* sink = nullptr;

  void keep(const char* bytes, size_t n) {
    if (sink != nullptr && *sink) {
      (*sink)(stream, std::string_view(bytes, n));
      return;
    }
    size_t room = limit - std::min(limit, data->size());
    data->append(bytes, std::min(n, room));
    if (n > room) *truncated = true;
  }

  // One read; closes the stream at its end or on an error.
  void readOnce() {
    char buf[kChunk];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      keep(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  }

  // Takes what is buffered now (within a budget, for a writer that never
  // stops) and closes the stream.
  void drainAndClose() {
    char buf[kChunk];
    for (size_t total = 0; fd && total < kDrainBudget;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n <= 0) break;
      keep(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
    fd.reset();
  }
};

// Feeds stdin, captures output and watches the context until the child is
// reaped and the pipes are done with.
class Supervisor {
 public:
  Supervisor(const Context& ctx, const ProcessOptions& options, Child& child, ProcessResult& result)
      : ctx_(ctx), options_(options), child_(child), result_(result) {}

  void feedStdin(UniqueFd fd, std::string_view data) {
    stdin_ = std::move(fd);
    pendingStdin_ = data;
    if (pendingStdin_.empty()) stdin_.reset();
  }
  void capture(size_t index, UniqueFd fd, std::string* data, bool* truncated, size_t limit) {
    captures_[index] = Capture{std::move(fd), data, truncated, limit, static_cast<int>(index) + 1,
                               &options_.outputSink};
  }

  Result<> run(int wakeFd) {
    wakeFd_ = wakeFd;
    for (;;) {
      TRY(child_.reapIfExited());
      const auto now = Clock::now();
      if (!contextEnded_ && ctx_.done()) endGroup(now);
      if (killAt_ && now >= *killAt_) {
        signalGroup(child_.pid(), SIGKILL);
        killAt_.reset();
      }
      if (child_.reaped() && !stopAt_ && options_.waitDelay) {
        stopAt_ = child_.exitTime() + *options_.waitDelay;
      }
      if (stopAt_ && now >= *stopAt_) {
        if (child_.reaped() && pipesOpen()) {
          result_.outputCut = true;
          if (options_.killGroupWhenCut) signalGroup(child_.pid(), SIGKILL);
        }
        stopCapture();
      }
      if (child_.reaped() && !pipesOpen()) break;
      TRY(waitForEvents(now));
    }
    // The context ended the group: no straggler outlives the grace.
    if (killAt_) signalGroup(child_.pid(), SIGKILL);
    return {};
  }

 private:
  void endGroup(Clock::time_point now) {
    contextEnded_ = true;
    if (!child_.reaped()) {
      auto err = ctx_.err();
      if (err && is(*err, deadlineExceeded())) {
        result_.timedOut = true;
      } else {
        result_.canceled = true;
      }
    }
    if (options_.endDescendants && !child_.reaped()) {
      // The reaper kills every descendant at once; the group's SIGKILL
      // is only the backstop.
      ::kill(child_.pid(), SIGTERM);
      killAt_ = now + options_.termGrace.value_or(kReaperGrace);
    } else if (options_.termGrace && !child_.reaped()) {
      signalGroup(child_.pid(), SIGTERM);
      killAt_ = now + *options_.termGrace;
    } else {
      signalGroup(child_.pid(), SIGKILL);
    }
    auto stop = killAt_.value_or(now) + options_.waitDelay.value_or(nanoseconds::zero());
    stopAt_ = stopAt_ ? std::min(*stopAt_, stop) : stop;
  }

  void stopCapture() {
    for (Capture& c : captures_) {
      if (c.fd) c.drainAndClose();
    }
    stdin_.reset();
  }

  bool pipesOpen() const {
    return stdin_ || std::any_of(captures_.begin(), captures_.end(),
                                 [](const Capture& c) { return bool(c.fd); });
  }

  int pollTimeoutMs(Clock::time_point now) const {
    nanoseconds wait = kLongWait;
    if (killAt_) wait = std::min(wait, nanoseconds(*killAt_ - now));
    if (stopAt_) wait = std::min(wait, nanoseconds(*stopAt_ - now));
    if (!child_.reaped() && child_.pidfd() < 0) wait = std::min(wait, kReapTick);
    if (!contextEnded_) wait = ctx_.remaining(wait);
    wait = std::max(wait, nanoseconds::zero());
    // Round up: waking before a deadline would only spin.
    return static_cast<int>((wait.count() + 999'999) / 1'000'000);
  }

  Result<> waitForEvents(Clock::time_point now) {
    std::array<pollfd, 5> fds{};
    size_t n = 0;
    auto add = [&](int fd, short events) {
      fds[n++] = pollfd{fd, events, 0};
      return n - 1;
    };
    const size_t none = fds.size();
    size_t wake = none, in = none;
    std::array<size_t, 2> out{none, none};
    if (!contextEnded_) wake = add(wakeFd_, POLLIN);
    // Its readiness only wakes the loop, which then reaps.
    if (!child_.reaped() && child_.pidfd() >= 0) add(child_.pidfd(), POLLIN);
    for (size_t i = 0; i < captures_.size(); ++i) {
      if (captures_[i].fd) out[i] = add(captures_[i].fd.get(), POLLIN);
    }
    if (stdin_) in = add(stdin_.get(), POLLOUT);

    int ready = ::poll(fds.data(), n, pollTimeoutMs(now));
    if (ready < 0) {
      if (errno == EINTR) return {};
      return fail(syscallError("poll", errno));
    }
    if (ready == 0) return {};
    if (wake != none && fds[wake].revents) drainWakePipe();
    for (size_t i = 0; i < captures_.size(); ++i) {
      if (out[i] != none && fds[out[i]].revents) captures_[i].readOnce();
    }
    if (in != none && fds[in].revents) writeStdin();
    return {};
  }

  void drainWakePipe() {
    char buf[64];
    while (::read(wakeFd_, buf, sizeof buf) > 0) {
    }
  }

  void writeStdin() {
    ssize_t n = writeWithoutSigpipe(stdin_.get(), pendingStdin_.data(),
                                    std::min(pendingStdin_.size(), kChunk));
    if (n > 0) {
      pendingStdin_.remove_prefix(static_cast<size_t>(n));
      if (pendingStdin_.empty()) stdin_.reset();
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // EPIPE: the child stopped reading, which is its business.
      stdin_.reset();
    }
  }

  const Context& ctx_;
  const ProcessOptions& options_;
  Child& child_;
  ProcessResult& result_;
  int wakeFd_ = -1;
  UniqueFd stdin_;
  std::string_view pendingStdin_;
  std::array<Capture, 2> captures_;
  bool contextEnded_ = false;
  std::optional<Clock::time_point> killAt_;  // SIGKILL after the grace
  std::optional<Clock::time_point> stopAt_;  // end of capture
};

void recordStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
}

}  // namespace

std::string ProcessResult::statusText() const {
  std::string text =
      signal != 0 ? "signal: " + signalText(signal) : "exit status " + std::to_string(exitCode);
  if (coreDumped) text += " (core dumped)";
  return text;
}

const Error& executableNotFound() {
  static const Error err("executable file not found in $PATH");
  return err;
}

Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& options) {
  if (options.argv.empty()) return fail("exec: no command");
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) program = TRY(lookPath(program));
  TRY(ctx.check());
  if (!options.dir.empty()) TRY(checkDirectory(options.dir));
  const auto env = TRY(childEnvironment(options));

  std::optional<Pipe> in;
  if (options.stdinData) in = TRY(makePipe());
  Pipe out = TRY(makePipe());
  std::optional<Pipe> err;
  if (options.stderrMode == StderrMode::Capture) err = TRY(makePipe());
  Pipe wake = TRY(makePipe());
  setNonBlocking(wake.read.get());
  setNonBlocking(wake.write.get());
  // Declared after the pipe so that it unregisters before the pipe closes.
  Context::Registration onCancel = ctx.onCancel([fd = wake.write.get()] {
    char c = 0;
    (void)!::write(fd, &c, 1);
  });

  ChildStdio stdio{in ? in->read.get() : -1, out.write.get(),
                   err ? err->write.get() : out.write.get()};
  const auto extra = TRY(extraSources(options.extraFiles));
  Child child(TRY(spawnChild(program, options, env, stdio, extra)), options.endDescendants);
  // Our copies of the child's ends would keep its pipes open forever.
  if (in) in->read.reset();
  out.write.reset();
  if (err) err->write.reset();

  ProcessResult result;
  Supervisor supervisor(ctx, options, child, result);
  if (in) {
    setNonBlocking(in->write.get());
    supervisor.feedStdin(std::move(in->write), *options.stdinData);
  }
  setNonBlocking(out.read.get());
  supervisor.capture(0, std::move(out.read), &result.stdoutData, &result.stdoutTruncated,
                     options.stdoutLimit);
  if (err) {
    setNonBlocking(err->read.get());
    supervisor.capture(1, std::move(err->read), &result.stderrData, &result.stderrTruncated,
                       options.stderrLimit);
  }
  TRY(supervisor.run(wake.read.get()));
  recordStatus(child.status(), result);
  result.cpuTime = child.cpuTime();
  return result;
}

Result<> checkExit(const ProcessResult& result) {
  if (result.success()) return {};
  std::vector<Error> causes;
  if (result.timedOut) causes.push_back(deadlineExceeded());
  if (result.canceled) causes.push_back(canceled());
  // A child that exited 0 after the context's SIGTERM failed only by the context.
  std::string text =
      result.exitCode == 0 && !causes.empty() ? causes.front().text() : result.statusText();
  return fail(Error::withPayload(std::move(text), std::move(causes),
                                 ExitError{result.exitCode, result.signal}));
}

Result<std::string> lookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    auto found = findExecutable(name);
    if (!found) return fail(execError(name, found.error()));
    return name;
  }
  const char* path = ::getenv("PATH");
  for (std::string dir : filepath::splitList(path ? path : "")) {
    // As in the shell, an empty entry means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = filepath::join({dir, name});
    if (!findExecutable(candidate)) continue;
    if (!filepath::isAbs(candidate)) return fail(execError(name, relativeToDot()));
    return candidate;
  }
  return fail(execError(name, executableNotFound()));
}

Result<std::string> selfExecutable() {
  static constexpr const char* kSelf = "/proc/self/exe";
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return fail(pathError("readlink", kSelf, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a replaced or removed binary this way.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

std::string signalText(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalTexts))) {
    return std::string(kSignalTexts[sig]);
  }
  return "signal " + std::to_string(sig);
}

// The raw call: this libc's header for it lacks C linkage under C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace base
