// A preloaded library that makes writes and syncs of chosen files fail
// while the file system shows room, as a failing disk, a quota or a thin
// pool does. Only the files whose path ends with one of the named suffixes
// are touched; every other call goes straight through.
//
// QS_IO_FAULT_FILE names a control file of one line:
//   <id> <ops> <errno> <skip> <count> <suffix>[,<suffix>...]
// ops is "write", "sync" or "all"; errno "EIO" or "ENOSPC"; skip matching
// calls go through first, then count fail (0: every one after). A new
// control file (written aside and renamed over) arms afresh; a missing one
// disarms. Each failure made is logged as a line of "<control file>.log":
// "<id> <call> <path>".
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum { kWrite = 1, kSync = 2 };

pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
struct stat seen {};
int armed;
char id[64];
int ops;
int code;
long skip;
long count;
long failed;
char suffixes[512];

#define REAL(name) (reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name)))

// Re-reads the control file when it is another file than the last one.
void reload(const char* control) {
  struct stat st;
  if (stat(control, &st) != 0) {
    armed = 0;
    memset(&seen, 0, sizeof seen);
    return;
  }
  if (st.st_ino == seen.st_ino && st.st_dev == seen.st_dev && st.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
      st.st_mtim.tv_nsec == seen.st_mtim.tv_nsec && st.st_size == seen.st_size) {
    return;
  }
  seen = st;
  armed = 0;
  FILE* f = fopen(control, "re");
  if (!f) return;
  char opsText[16] = "", errnoText[16] = "";
  if (fscanf(f, "%63s %15s %15s %ld %ld %511s", id, opsText, errnoText, &skip, &count, suffixes) == 6) {
    ops = strcmp(opsText, "write") == 0 ? kWrite : strcmp(opsText, "sync") == 0 ? kSync : kWrite | kSync;
    code = strcmp(errnoText, "ENOSPC") == 0 ? ENOSPC : EIO;
    failed = 0;
    armed = 1;
  }
  fclose(f);
}

int matches(const char* path) {
  const size_t n = strlen(path);
  char list[sizeof suffixes];
  memcpy(list, suffixes, sizeof list);
  char* save = nullptr;
  for (char* s = strtok_r(list, ",", &save); s; s = strtok_r(nullptr, ",", &save)) {
    const size_t m = strlen(s);
    if (m <= n && strcmp(path + n - m, s) == 0) return 1;
  }
  return 0;
}

// The errno the call on fd is to fail with, 0 when it goes through.
int fault(int fd, int op, const char* call) {
  const char* control = getenv("QS_IO_FAULT_FILE");
  if (!control || !*control) return 0;
  int saved = errno;
  int result = 0;
  pthread_mutex_lock(&mu);
  reload(control);
  if (armed && (ops & op)) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, path, sizeof path - 1);
    if (len > 0) {
      path[len] = '\0';
      if (matches(path)) {
        if (skip > 0) {
          --skip;
        } else if (count == 0 || failed < count) {
          ++failed;
          result = code;
          char log[4200];
          snprintf(log, sizeof log, "%s.log", control);
          const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
          if (out >= 0) {
            char line[4300];
            const int k = snprintf(line, sizeof line, "%s %s %s\n", id, call, path);
            (void)!REAL(write)(out, line, static_cast<size_t>(k));
            close(out);
          }
        }
      }
    }
  }
  pthread_mutex_unlock(&mu);
  errno = saved;
  return result;
}

}  // namespace

#define FAIL_IF(fd, op, call)              \
  do {                                     \
    const int e = fault((fd), (op), call); \
    if (e) {                               \
      errno = e;                           \
      return -1;                           \
    }                                      \
  } while (0)

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  FAIL_IF(fd, kWrite, "write");
  return REAL(write)(fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  FAIL_IF(fd, kWrite, "pwrite");
  return REAL(pwrite)(fd, buf, n, at);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  FAIL_IF(fd, kWrite, "pwrite64");
  return REAL(pwrite64)(fd, buf, n, at);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int n) {
  FAIL_IF(fd, kWrite, "writev");
  return REAL(writev)(fd, iov, n);
}

extern "C" int fsync(int fd) {
  FAIL_IF(fd, kSync, "fsync");
  return REAL(fsync)(fd);
}

extern "C" int fdatasync(int fd) {
  FAIL_IF(fd, kSync, "fdatasync");
  return REAL(fdatasync)(fd);
}
