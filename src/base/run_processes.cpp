#include "base/run_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/proc_stat.h"
#include "base/process.h"

namespace base {
namespace {

// The runs asked about by each of their marks' values, and the longest
// entry that can be a mark.
struct MarkIndex {
  explicit MarkIndex(std::span<const RunMarks> runs) {
    for (size_t i = 0; i < runs.size(); ++i) {
      executions[runs[i].execution].push_back(i);
      worktrees[runs[i].worktree].push_back(i);
      longest = std::max({longest, kExecutionMark.size() + 1 + runs[i].execution.size(),
                          kWorktreeMark.size() + 1 + runs[i].worktree.size()});
    }
  }
  std::unordered_map<std::string, std::vector<size_t>> executions;
  std::unordered_map<std::string, std::vector<size_t>> worktrees;
  size_t longest = 0;
};

// The entries of a NUL-separated environment, fed in chunks of any size:
// only the ones that can be marks are kept, so a variable of megabytes
// costs no copy of it.
class MarkReader {
 public:
  explicit MarkReader(const MarkIndex& index)
      : executions_(index.executions), worktrees_(index.worktrees), longest_(index.longest) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t end = chunk.find('\0');
      const std::string_view part = chunk.substr(0, end);
      if (!tooLong_) {
        if (entry_.size() + part.size() > longest_) {
          tooLong_ = true;
          entry_.clear();
        } else {
          entry_.append(part);
        }
      }
      if (end == std::string_view::npos) return;
      finish();
      chunk.remove_prefix(end + 1);
    }
  }

  // The runs (by index) whose marks both showed; feeds the last entry
  // first, which may lack its NUL.
  std::set<size_t> runs() {
    finish();
    std::set<size_t> both;
    for (size_t run : execution_) {
      if (worktree_.contains(run)) both.insert(run);
    }
    return both;
  }

  bool empty() const { return !seen_; }

  // Whether any entry named a run asked about, by either mark.
  bool namesAny() {
    finish();
    return !execution_.empty() || !worktree_.empty();
  }

 private:
  void finish() {
    if (!entry_.empty() || tooLong_) seen_ = true;
    if (!tooLong_) {
      match(kExecutionMark, executions_, execution_);
      match(kWorktreeMark, worktrees_, worktree_);
    }
    entry_.clear();
    tooLong_ = false;
  }

  void match(std::string_view name, const std::unordered_map<std::string, std::vector<size_t>>& values,
             std::set<size_t>& into) {
    const std::string_view entry = entry_;
    if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') return;
    const auto hit = values.find(std::string(entry.substr(name.size() + 1)));
    if (hit != values.end()) into.insert(hit->second.begin(), hit->second.end());
  }

  const std::unordered_map<std::string, std::vector<size_t>>& executions_;
  const std::unordered_map<std::string, std::vector<size_t>>& worktrees_;
  const size_t longest_;
  std::string entry_;
  bool tooLong_ = false;
  bool seen_ = false;
  std::set<size_t> execution_;
  std::set<size_t> worktree_;
};

enum class Read { Done, Unreadable, Gone };

// Streams "<entry>/environ" below proc into reader, with no bound on its size.
Read streamEnvironment(int proc, const std::string& entry, MarkReader& reader) {
  const UniqueFd fd(::openat(proc, (entry + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ESRCH ? Read::Gone : Read::Unreadable;
  static thread_local char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ESRCH ? Read::Gone : Read::Unreadable;
    if (n == 0) return Read::Done;
    reader.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// The threads of pid other than its leader.
std::vector<std::string> otherThreads(int proc, const std::string& pid) {
  std::vector<std::string> threads;
  const UniqueFd tasks(::openat(proc, (pid + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return threads;
  forEachPidEntry(tasks.get(), [&](pid_t, const char* tid) {
    if (pid != tid) threads.emplace_back(tid);
  });
  return threads;
}

// Whether the process found has ended since: its pidfd polls readable once
// every thread of it ended; without one, its stat shows a zombie or another
// start time.
bool ended(const RunProcess& p) {
  if (p.pidfd) {
    pollfd waiting{p.pidfd.get(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) != 0;
  }
  const auto stat = readProcStat(p.pid);
  if (!stat || stat->started != p.started) return true;
  if (stat->state != 'Z') return false;
  const std::string name = std::to_string(p.pid);
  for (const std::string& tid : otherThreads(AT_FDCWD, "/proc/" + name)) {
    const auto thread = readProcStat(AT_FDCWD, ("/proc/" + name + "/task/" + tid).c_str());
    if (thread && thread->state != 'Z') return false;
  }
  return true;
}

// Whether the files open at a and b hold the same bytes.
bool sameBytes(int a, int b) {
  std::vector<char> left(1 << 16);
  std::vector<char> right(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(a, left.data(), left.size(), at);
    if (n < 0) return false;
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::pread(b, right.data() + got, static_cast<size_t>(n - got), at + got);
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(left.data(), right.data(), static_cast<size_t>(n)) != 0) return false;
    if (n == 0) return ::pread(b, right.data(), 1, at) == 0;
    at += n;
  }
}

}  // namespace

bool runsThisProgram(pid_t pid) {
  UniqueFd theirs(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd mine(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat theirStat {};
  struct stat myStat {};
  if (!theirs || !mine || ::fstat(theirs.get(), &theirStat) != 0 || ::fstat(mine.get(), &myStat) != 0) return false;
  if (theirStat.st_dev == myStat.st_dev && theirStat.st_ino == myStat.st_ino) return true;
  if (theirStat.st_size != myStat.st_size) return false;
  // A byte-identical copy elsewhere (an operator's second install) is this
  // program too. Read whole once per file: the answer is kept by its
  // identity and change time.
  using Key = std::tuple<dev_t, ino_t, std::int64_t, std::int64_t>;
  static std::mutex lock;
  static std::map<Key, bool> known;
  const Key key{theirStat.st_dev, theirStat.st_ino, theirStat.st_ctim.tv_sec, theirStat.st_ctim.tv_nsec};
  {
    const std::lock_guard held(lock);
    if (const auto it = known.find(key); it != known.end()) return it->second;
  }
  const bool same = sameBytes(theirs.get(), mine.get());
  const std::lock_guard held(lock);
  if (known.size() >= 64) known.clear();
  known[key] = same;
  return same;
}

namespace {

// Whether pid is a `runner ... serve` of this program.
bool isServe(pid_t pid) {
  auto cmdline = readFileBounded("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16);
  if (!cmdline) return false;
  bool runner = false;
  for (size_t at = 0; at < cmdline->size();) {
    const size_t end = std::min(cmdline->find('\0', at), cmdline->size());
    const std::string_view arg = std::string_view(*cmdline).substr(at, end - at);
    // Its arguments alone are the process's own to write: the program
    // it runs decides, checked last as it may read a whole file.
    if (runner && arg == "serve") return runsThisProgram(pid);
    runner = runner || arg == "runner";
    at = end + 1;
  }
  return false;
}

pid_t parentPidOf(pid_t pid) {
  const auto stat = readProcStat(pid);
  return stat ? stat->parent : 0;
}

}  // namespace

RunProcesses findRunProcesses(std::span<const RunMarks> runs) {
  RunProcesses found;
  const MarkIndex index(runs);
  if (runs.empty()) return found;
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return found;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  forEachPidEntry(proc.get(), [&](pid_t pid, const char* name) {
    if (pid == self) return;
    // The directory keeps its owner's uid even for a process that is not
    // dumpable (its files then show root): the one safe test of whose it is.
    struct stat owner {};
    if (::fstatat(proc.get(), name, &owner, 0) != 0 || owner.st_uid != me) return;
    RunProcess process{pid, 0, UniqueFd(openPidfd(pid))};
    if (!process.pidfd && errno == ESRCH) return;
    const auto stat = readProcStat(proc.get(), name);
    if (!stat) return;
    process.started = stat->started;
    MarkReader reader(index);
    Read read = streamEnvironment(proc.get(), name, reader);
    // A leader that ended while other threads of it run reads as
    // nothing (or as gone); they share its environment, and their files
    // show it.
    // A zombie leader's own file refuses an unprivileged reader outright.
    if (reader.empty() && stat->state == 'Z') {
      for (const std::string& tid : otherThreads(proc.get(), name)) {
        read = streamEnvironment(proc.get(), std::string(name) + "/task/" + tid, reader);
        if (read != Read::Gone) break;
      }
    }
    // Alive after the read: what was read was this process's, not that
    // of a newcomer given its number.
    if (read == Read::Gone || ended(process)) return;
    if (read == Read::Unreadable) {
      found.unreadable.push_back(std::move(process));
      return;
    }
    for (size_t run : reader.runs()) {
      RunProcess copy{process.pid, process.started,
                      UniqueFd(process.pidfd ? ::fcntl(process.pidfd.get(), F_DUPFD_CLOEXEC, 0) : -1)};
      found.byExecution[runs[run].execution].push_back(std::move(copy));
    }
  });
  return found;
}

bool signalRunProcess(const RunProcess& p, int sig) {
  if (p.pidfd) return ::syscall(SYS_pidfd_send_signal, p.pidfd.get(), sig, nullptr, 0) == 0;
  const auto stat = readProcStat(p.pid);
  if (!stat || stat->started != p.started) return false;
  return ::kill(p.pid, sig) == 0;
}

bool runProcessEnded(const RunProcess& p) { return ended(p); }

namespace {

// Whether pid's environment names any of runs (either mark) or cannot be
// read: a serve a run started, with the run's environment, is that run's
// own process and no other serve.
bool mayBeARunsOwn(pid_t pid, std::span<const RunMarks> runs) {
  const MarkIndex index(runs);
  MarkReader reader(index);
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc || streamEnvironment(proc.get(), std::to_string(pid), reader) != Read::Done) return true;
  return reader.namesAny();
}

// The serve pid is or runs under; with itself, pid may be the serve, and
// this process counts as one. A serve that names one of runs in its
// environment does not count.
pid_t serveOf(pid_t pid, bool itself, std::span<const RunMarks> runs) {
  int hops = 0;
  for (pid_t p = itself ? pid : parentPidOf(pid); p > 1 && hops < 256; p = parentPidOf(p), ++hops) {
    if (p == ::getpid()) return itself ? p : 0;
    if (!isServe(p) || mayBeARunsOwn(p, runs)) continue;
    // A serve started inside another serve's run is that serve's too: the
    // topmost of them is named.
    for (pid_t up = parentPidOf(p); up > 1 && up != ::getpid() && isServe(up) && !mayBeARunsOwn(up, runs) && hops < 256;
         up = parentPidOf(up), ++hops) {
      p = up;
    }
    return p;
  }
  return 0;
}

}  // namespace

pid_t liveServeOf(pid_t pid, std::span<const RunMarks> runs) { return serveOf(pid, false, runs); }

std::vector<std::pair<pid_t, pid_t>> setAsideLiveServes(std::vector<RunProcess>& found,
                                                        std::span<const RunMarks> runs) {
  std::vector<std::pair<pid_t, pid_t>> aside;
  std::erase_if(found, [&](const RunProcess& p) {
    const pid_t serve = serveOf(p.pid, false, runs);
    if (serve != 0) aside.emplace_back(p.pid, serve);
    return serve != 0;
  });
  return aside;
}

size_t setAsideKnownUnreadable(std::vector<RunProcess>& unreadable, std::span<const RunMarks> runs) {
  std::set<pid_t> ancestors;
  int hops = 0;
  for (pid_t p = ::getppid(); p > 0 && hops < 4096 && ancestors.insert(p).second; p = parentPidOf(p), ++hops) {
  }
  return std::erase_if(unreadable,
                       [&](const RunProcess& p) { return ancestors.contains(p.pid) || serveOf(p.pid, true, runs) != 0; });
}

}  // namespace base
