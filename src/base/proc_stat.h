// What /proc says of one process: its stat line and its children. The one
// reading of both that the subreapers, the reaper program and the search
// for a run's processes share.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The fields of /proc/<pid>/stat the runner acts on.
struct ProcStat {
  char state = '?';          // 'R', 'S', 'T', 'Z', ...
  pid_t parent = 0;          // 0 for the root of a PID namespace
  pid_t group = 0;           // process group
  std::uint64_t started = 0; // clock ticks after boot; with the pid, names one process
};

// Parses a stat line, "pid (name) state ppid pgrp ...": the name may hold
// anything, spaces and ')' included, and ends at the last ')'. None when
// the line is cut short or malformed.
std::optional<ProcStat> parseProcStat(std::string_view line);

// Reads "<entry>/stat" below dir, an open /proc (or AT_FDCWD with entry
// "/proc/<pid>" or "/proc/<pid>/task/<tid>"). None when it cannot be read
// (the process ended, a masked /proc).
std::optional<ProcStat> readProcStat(int dir, const char* entry);
std::optional<ProcStat> readProcStat(pid_t pid);

// The pids of a whitespace-separated list, as /proc/<pid>/task/<tid>/children
// writes it; a number past the largest pid (2^22) is dropped.
std::vector<pid_t> parsePidList(std::string_view text);

// Reads what fd holds from where it stands to its end, appended to text;
// false on an error.
bool readToEnd(int fd, std::string& text);

// Calls each(pid, name) for every entry of the directory open at dir whose
// name is a number (a /proc or a task folder), from where its offset
// stands: getdents64 straight, with no stream kept over the descriptor.
template <class Each>
void forEachPidEntry(int dir, Each&& each) {
  alignas(dirent64) char buf[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid > 0 && *end == '\0') each(static_cast<pid_t>(pid), entry->d_name);
    }
  }
}

// The children of pid, over the lists of all its threads, below dir (an
// open /proc, or AT_FDCWD for "/proc"); empty when they cannot be read.
std::vector<pid_t> childrenOf(int dir, pid_t pid);

}  // namespace base
