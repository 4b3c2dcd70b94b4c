#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <thread>
#include <unordered_set>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/proc_stat.h"
#include "base/sigpipe.h"
#include "base/spawn.h"
#include "base/stamped_channel.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/subreaper.h"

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
constexpr nanoseconds kReaperGrace = kReaperStopBound;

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

void recordStatus(int status, ProcessResult& result);
std::string statusOf(int status);

// What the reaper says on its stamped channel. Only messages the kernel
// stamped with the reaper's own pid count: anyone else who got hold of the
// channel (through /proc, say) is counted and ignored.
class ReaperReport {
 public:
  ReaperReport() = default;
  ReaperReport(UniqueFd reader, pid_t reaper) : reader_(std::move(reader)), reaper_(reaper) {}

  // The reaper's next line: waiting for it, or (Pending) only when one is
  // already there; nothing at the end.
  std::optional<std::string> next(ReceiveMode mode) {
    while (pending_.empty()) {
      if (!reader_) return std::nullopt;
      auto message = receiveStamped(reader_.get(), mode);
      if (!message) return std::nullopt;
      if (message->sender != reaper_) {
        ++strangers_;
        continue;
      }
      for (std::string_view text = message->text; !text.empty();) {
        const size_t end = std::min(text.find('\n'), text.size());
        if (end > 0) pending_.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
      }
    }
    std::string line = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return line;
  }

  // Reads what is there (every writer is gone with the reaper) and keeps
  // the last line and the signal the reaper said it would end by.
  void drain() {
    while (auto line = next(ReceiveMode::Pending)) {
      if (line->starts_with("signal ")) {
        if (auto sig = parseInt(std::string_view(*line).substr(7))) announcedSignal_ = static_cast<int>(*sig);
      }
      last_ = std::move(*line);
    }
  }
  const std::string& last() const { return last_; }
  std::optional<int> announcedSignal() const { return announcedSignal_; }
  int strangers() const { return strangers_; }
  int fd() const { return reader_.get(); }

 private:
  UniqueFd reader_;
  pid_t reaper_ = 0;
  std::vector<std::string> pending_;
  std::string last_;
  std::optional<int> announcedSignal_;
  int strangers_ = 0;
};

// A started child; with a reaper, also the program it started.
struct Spawned {
  pid_t pid = 0;
  pid_t command = 0;  // the program under the reaper (its session and group), or 0
  ReaperReport report;
  UniqueFd held;      // under the reaper: where it says "held" (Process::outputHeld)
};

// A wait as poll(2) takes it, rounded up: waking before a deadline would
// only spin.
int pollMs(nanoseconds wait) {
  wait = std::max(wait, nanoseconds::zero());
  return static_cast<int>((wait.count() + 999'999) / 1'000'000);
}

// Waits until the reaper's first word (or its end) can be read. Nothing
// when the context ended or `until` passed first: a launcher in front of
// the reaper (a service manager, say) can hang.
std::optional<Error> awaitFirstReport(int report, int wake, const Context& ctx,
                                      std::optional<Clock::time_point> until) {
  for (;;) {
    // A word already there counts, whatever ended meanwhile.
    const auto now = Clock::now();
    nanoseconds wait = kLongWait;
    if (until) wait = std::min(wait, nanoseconds(*until - now));
    if (ctx.done()) wait = nanoseconds::zero();
    std::array<pollfd, 2> fds{pollfd{report, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), pollMs(ctx.remaining(wait)));
    if (ready < 0 && errno != EINTR) return std::nullopt;  // the blocking read decides
    if (ready > 0 && fds[0].revents != 0) return std::nullopt;
    if (auto err = ctx.err()) return err;
    if (until && Clock::now() >= *until) return Error("timed out");
  }
}

// The first line of what is waiting in a pipe whose writers are gone or
// done, cut for an error.
std::string firstLineIn(int fd) {
  setNonBlocking(fd);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return "";
  std::string_view text = trimSpace(std::string_view(buf, static_cast<size_t>(n)));
  size_t cut = std::min({text.find('\n'), text.size(), size_t{300}});
  // Not inside a character.
  if (cut < text.size()) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  return std::string(text.substr(0, cut));
}

// A launcher still hanging is not the reaper: it gets a short grace.
constexpr nanoseconds kLauncherGrace = std::chrono::seconds(1);

// Whether pid now runs the reaper, whose resolved path is real; unknown
// counts as yes, for a reaper cut short would leave what it started.
bool runsReaper(pid_t pid, const char* real) {
  char exe[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
  if (n <= 0 || real == nullptr) return true;
  return std::string_view(exe, static_cast<size_t>(n)) == std::string_view(real);
}

// Ends a child that never said it started: asked first (a reaper that did
// start the program ends what it started, within its grace), then its
// group is killed, which holds whatever a launcher left behind. A launcher
// deaf to SIGTERM may still run the reaper meanwhile, which blocks it until
// it is set: the reaper is asked again then, and what it started is
// killed too. The child is reaped last, so that its group's number names
// nobody else's yet. True when the program may have run.
bool endUnstartedChild(pid_t pid, const std::string& reaper, ReaperReport& report) {
  char resolved[PATH_MAX];
  const char* real = ::realpath(reaper.c_str(), resolved);
  bool reaperRuns = runsReaper(pid, real);
  bool heard = false;  // the reaper said a word, so it blocks SIGTERM now
  pid_t command = 0;
  bool exited = false;
  ::kill(pid, SIGTERM);
  siginfo_t info{};
  for (auto until = Clock::now() + (reaperRuns ? kReaperGrace : kLauncherGrace); Clock::now() < until;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
      break;
    }
    // Words read before the reaper was known to run may be the launcher's.
    const bool wasReaper = reaperRuns;
    bool said = false;
    while (auto line = report.next(ReceiveMode::Pending)) {
      // The program's group only while it is the reaper's child: the same
      // pid spoke as the launcher before, and a number may be reused.
      if (line->starts_with("started ")) {
        const auto named = static_cast<pid_t>(parseInt(line->substr(8)).value_or(0));
        const auto stat = named > 1 ? readProcStat(named) : std::nullopt;
        if (stat && stat->parent == pid && stat->group == named) command = named;
      }
      said = true;
    }
    if (!reaperRuns && (command > 0 || runsReaper(pid, real))) {
      reaperRuns = true;
      until = Clock::now() + kReaperGrace;
    }
    // A launcher's ignored SIGTERM stays ignored in the reaper until it
    // blocks it: asked again until a word shows it does, and once after.
    if (reaperRuns && !heard) {
      ::kill(pid, SIGTERM);
      heard = said && wasReaper;
    }
    std::this_thread::sleep_for(kReapTick);
  }
  // A reaper that ended has reaped the program, whose group's number is
  // then free for anyone.
  if (command > 0 && !exited) signalGroup(command, SIGKILL);
  signalGroup(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return reaperRuns;
}

// Starts the program under the reaper, which says on a pipe of its own (its
// descriptor after the extra files) once the program runs, or why not.
Result<Spawned> spawnUnderReaper(const std::string& program, const ProcessOptions& options,
                                 const std::vector<std::string>& env, ChildStdio stdio, const Context& ctx,
                                 int wake, int words) {
  StampedChannel report = TRY(makeStampedChannel());
  Pipe held = TRY(makePipe());
  std::vector<int> fds = options.extraFiles;
  fds.push_back(report.writer.get());
  fds.push_back(held.write.get());
  std::vector<std::string> args = {options.reaper, "--report-fd",
                                   std::to_string(STDERR_FILENO + static_cast<int>(fds.size()) - 1), "--held-fd",
                                   std::to_string(STDERR_FILENO + static_cast<int>(fds.size()))};
  if (options.termGrace) {
    const auto grace = std::chrono::ceil<std::chrono::milliseconds>(*options.termGrace);
    args.insert(args.end(), {"--grace", std::to_string(std::max<int64_t>(grace.count(), 0))});
  }
  args.insert(args.end(), {"--program", program, "--"});
  args.insert(args.end(), options.argv.begin(), options.argv.end());
  Spawned spawned;
  {
    const SpawnSettings settings{stdio, options.dir, TRY(extraSources(fds)), options.newSessionKeyring,
                                 options.cgroup};
    if (options.launcher.empty()) {
      spawned.pid = TRY(spawnChild(options.reaper, args, env, settings));
    } else {
      args.insert(args.begin(), options.launcher.begin(), options.launcher.end());
      spawned.pid = TRY(spawnChild(options.launcher.front(), args, env, settings));
    }
  }
  report.writer.reset();
  held.write.reset();
  spawned.held = std::move(held.read);
  spawned.report = ReaperReport(std::move(report.reader), spawned.pid);
  // Only a launcher in front can hang; the reaper alone says at once.
  if (!options.launcher.empty() || options.startBound) {
    std::optional<Clock::time_point> until;
    if (options.startBound) until = Clock::now() + *options.startBound;
    if (awaitFirstReport(spawned.report.fd(), wake, ctx, until)) {
      if (options.onUnstarted) options.onUnstarted(spawned.pid);
      const bool ran = endUnstartedChild(spawned.pid, options.reaper, spawned.report);
      if (ctx.err()) return fail(*ctx.err());
      const std::string& starter = options.launcher.empty() ? options.reaper : options.launcher.front();
      return fail("fork/exec " + program + ": " + starter + " did not start it within " +
                  formatDuration(*options.startBound) + (ran ? " (it may have run since, and was ended)" : ""));
    }
  }
  const std::string line = spawned.report.next(ReceiveMode::Wait).value_or("");
  const auto value = [&](std::string_view prefix) -> std::optional<int64_t> {
    if (!line.starts_with(prefix)) return std::nullopt;
    auto parsed = parseInt(std::string_view(line).substr(prefix.size()));
    return parsed ? std::optional<int64_t>(*parsed) : std::nullopt;
  };
  if (auto pid = value("started "); pid && *pid > 0) {
    spawned.command = static_cast<pid_t>(*pid);
    return spawned;
  }
  int status = 0;
  while (::waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (auto err = value("exec "); err && *err > 0) return fail(pathError("fork/exec", program, static_cast<int>(*err)));
  std::string reason = line.starts_with("failed ") ? line.substr(7) : "";
  std::string who = options.reaper;
  if (reason.empty()) {
    ProcessResult ended;
    recordStatus(status, ended);
    reason = "ended before starting it (" + ended.statusText() + ")";
    // Without a word, a launcher in front most likely never ran the
    // reaper; one that refused (a service manager that holds the unit,
    // say) said why on the child's stderr, which nobody reads now. The
    // program never ran, so the words are the launcher's.
    if (!options.launcher.empty()) {
      who = options.launcher.front();
      if (const std::string why = firstLineIn(words); !why.empty()) reason += "; it said: " + quote(why);
    }
  }
  return fail("fork/exec " + program + ": " + who + ": " + reason);
}

// Owns the started child: until it is reaped, destruction kills its group
// and reaps it, so no early return leaves a process behind.
class Child {
 public:
  explicit Child(Spawned spawned)
      : pid_(spawned.pid),
        command_(spawned.command),
        pidfd_(openPidfd(spawned.pid)),
        report_(std::move(spawned.report)) {}
  ~Child() {
    if (reaped_) return;
    // A reaper ends its descendants itself, in whatever session they are;
    // the groups get SIGKILL only when it is not done in time.
    if (command_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      for (auto until = Clock::now() + kReaperGrace; Clock::now() < until;) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(kReapTick);
      }
    }
    killGroups();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool underReaper() const { return command_ > 0; }
  // SIGKILL to the program's group and then to the child's (the reaper is
  // never the first to get it: it would leave the rest running).
  void killGroups() const {
    if (command_ > 0) signalGroup(command_, SIGKILL);
    // A reaped reaper's group held it alone and is gone: its number may
    // already name someone else's group.
    if (command_ <= 0 || !reaped_) signalGroup(pid_, SIGKILL);
  }
  // A descriptor that polls readable once the child exits, or -1 where the
  // kernel or a sandbox refuses pidfds.
  int pidfd() const { return pidfd_.get(); }
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  // After the reaper was reaped: nothing when its last line said every
  // descendant ended; else the pids it named, or why nothing was confirmed.
  // A reaper ended by a signal it did not announce was killed before it
  // was done, whatever it had said.
  std::optional<std::string> descendantsLeft() {
    if (command_ <= 0) return std::nullopt;
    report_.drain();
    if (WIFSIGNALED(status_) && report_.announcedSignal() != WTERMSIG(status_)) {
      return "the reaper was killed (" + statusOf(status_) + ")";
    }
    const std::string& last = report_.last();
    if (last == "ended") return std::nullopt;
    if (last.starts_with("left ")) return last.substr(5);
    return std::string("the reaper ended without saying (") + statusOf(status_) + ")";
  }
  // Messages on the reaper's channel from anyone but the reaper.
  int reportStrangers() const { return report_.strangers(); }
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
  pid_t command_ = 0;
  UniqueFd pidfd_;
  ReaperReport report_;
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
        child_.killGroups();
        killAt_.reset();
      }
      if (child_.reaped() && !stopAt_ && options_.waitDelay) {
        stopAt_ = child_.exitTime() + *options_.waitDelay;
      }
      if (stopAt_ && now >= *stopAt_) {
        if (child_.reaped() && pipesOpen()) {
          result_.outputCut = true;
          if (options_.killGroupWhenCut) child_.killGroups();
        }
        stopCapture();
      }
      if (child_.reaped() && !pipesOpen()) break;
      TRY(waitForEvents(now));
    }
    // The context ended the group: no straggler outlives the grace.
    if (killAt_) child_.killGroups();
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
    if (child_.underReaper() && !child_.reaped()) {
      // The reaper ends every descendant (after the grace it was given);
      // the groups' SIGKILL is only the backstop.
      ::kill(child_.pid(), SIGTERM);
      killAt_ = now + options_.termGrace.value_or(nanoseconds::zero()) + kReaperGrace;
    } else if (options_.termGrace && !child_.reaped()) {
      signalGroup(child_.pid(), SIGTERM);
      killAt_ = now + *options_.termGrace;
    } else {
      child_.killGroups();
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
    return pollMs(wait);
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

std::string statusOf(int status) {
  ProcessResult ended;
  recordStatus(status, ended);
  return ended.statusText();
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
  Spawned spawned;
  if (options.reaper.empty()) {
    const SpawnSettings settings{stdio, options.dir, TRY(extraSources(options.extraFiles)),
                                 options.newSessionKeyring, options.cgroup};
    if (options.launcher.empty()) {
      spawned.pid = TRY(spawnChild(program, options.argv, env, settings));
    } else {
      std::vector<std::string> args = options.launcher;
      args.push_back(program);
      args.insert(args.end(), options.argv.begin() + 1, options.argv.end());
      spawned.pid = TRY(spawnChild(options.launcher.front(), args, env, settings));
    }
  } else {
    spawned = TRY(spawnUnderReaper(program, options, env, stdio, ctx, wake.read.get(),
                                   err ? err->read.get() : out.read.get()));
  }
  UniqueFd held = std::move(spawned.held);
  const pid_t started = spawned.pid;
  Child child(std::move(spawned));
  if (options.onStarted) options.onStarted(started, ctx);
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
  result.descendantsLeft = child.descendantsLeft();
  result.reportStrangers = child.reportStrangers();
  // The reaper has ended, and what it said is in the pipe; never waited for.
  if (held) {
    setNonBlocking(held.get());
    char said[8] = {};
    ssize_t n;
    while ((n = ::read(held.get(), said, sizeof said)) < 0 && errno == EINTR) {
    }
    result.outputHeld = n >= 4 && std::string_view(said, 4) == "held";
  }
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
  bool relativeMatch = false;
  for (std::string dir : filepath::splitList(path ? path : "")) {
    // As in the shell, an empty entry means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = filepath::join({dir, name});
    if (!findExecutable(candidate)) continue;
    // What the working directory holds (a checkout, say) never runs by its
    // bare name; a later absolute entry may still have the program.
    if (!filepath::isAbs(candidate)) {
      relativeMatch = true;
      continue;
    }
    return candidate;
  }
  return fail(execError(name, relativeMatch ? relativeToDot() : executableNotFound()));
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
