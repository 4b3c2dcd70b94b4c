/*
 * Turns /proc text into process facts: readProcStat() feeds a stat file to parseProcStat(), and
 * childrenOf() feeds each thread's children list to parsePidList(). Both read through readToEnd(),
 * and the parsers themselves open nothing. A process can end between two steps, so a failed read
 * shows as nullopt or a shorter list, with no reason given.
 */
#include "base/proc_stat.h"

#include <dirent.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/files.h"

namespace base {
namespace {

// The decimal number at the start of text (after blanks); false when none.
template <class T>
bool number(std::string_view& text, T& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // The blanks and sign are already consumed here, so after false the caller must not go on with
  // text.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  std::uint64_t value = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text.front() - '0');
    text.remove_prefix(1);
  }
  out = negative ? static_cast<T>(-static_cast<std::int64_t>(value)) : static_cast<T>(value);
  return true;
}

}  // namespace

std::vector<pid_t> parsePidList(std::string_view text) {
  std::vector<pid_t> pids;
  // A run of digits past the largest pid the kernel hands out names no
  // process: it is dropped, and its value never grows past that bound.
  constexpr long kMaxPid = 1 << 22;
  long pid = 0;
  bool tooLong = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      // pid is at most 4194304 before this step, so it peaks at 41943049 and cannot overflow.
      if (!tooLong) pid = pid * 10 + (c - '0');
      if (pid > kMaxPid) tooLong = true;
      continue;
    }
    // pid is still 0 after a second separator in a row, which adds nothing.
    if (pid > 0 && !tooLong) pids.push_back(static_cast<pid_t>(pid));
    pid = 0;
    tooLong = false;
  }
  // The last number may have no separator after it.
  if (pid > 0 && !tooLong) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

std::optional<ProcStat> parseProcStat(std::string_view line) {
  const size_t close = line.rfind(')');
  // Requiring a character at close + 2 makes rest non-empty, so front() is valid.
  if (close == std::string_view::npos || close + 2 >= line.size() || line[close + 1] != ' ') return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  ProcStat stat;
  stat.state = rest.front();
  rest.remove_prefix(1);
  if (!number(rest, stat.parent) || !number(rest, stat.group)) return std::nullopt;
  // After pgrp: session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue, then
  // the start time (field 22).
  std::int64_t skipped = 0;
  // State, parent and group were fields 3 to 5; this passes over the sixteen fields 6 to 21.
  for (int field = 6; field < 22; ++field) {
    if (!number(rest, skipped)) return std::nullopt;
  }
  if (!number(rest, stat.started)) return std::nullopt;
  return stat;
}

std::optional<ProcStat> readProcStat(int dir, const char* entry) {
  char path[PATH_MAX];
  // snprintf returns the length it needed; a cut path would name another file.
  if (std::snprintf(path, sizeof path, "%s/stat", entry) >= static_cast<int>(sizeof path)) return std::nullopt;
  const UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !readToEnd(fd.get(), text)) return std::nullopt;
  return parseProcStat(text);
}

std::optional<ProcStat> readProcStat(pid_t pid) {
  return readProcStat(AT_FDCWD, ("/proc/" + std::to_string(pid)).c_str());
}

bool readToEnd(int fd, std::string& text) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it took anything: try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
  }
}

std::vector<pid_t> childrenOf(int dir, pid_t pid) {
  std::vector<pid_t> pids;
  char path[64];
  // The AT_FDCWD form is an absolute path, for which openat ignores dir.
  std::snprintf(path, sizeof path, dir == AT_FDCWD ? "/proc/%d/task" : "%d/task", static_cast<int>(pid));
  const UniqueFd tasks(::openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return pids;
  forEachPidEntry(tasks.get(), [&](pid_t, const char* tid) {
    // Room for the longest entry name; the sizeof counts the final NUL.
    char children[NAME_MAX + sizeof "/children"];
    std::snprintf(children, sizeof children, "%s/children", tid);
    const UniqueFd list(::openat(tasks.get(), children, O_RDONLY | O_CLOEXEC));
    std::string text;
    // Leaves only the callback: a thread that has ended is skipped and the others still count.
    if (!list || !readToEnd(list.get(), text)) return;
    for (pid_t child : parsePidList(text)) pids.push_back(child);
  });
  return pids;
}

}  // namespace base
