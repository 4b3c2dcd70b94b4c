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

// Looked up once at load: a signal handler's write (a self-pipe) must not
// reach the loader's lock from inside an interrupted lookup.
#define REAL_TYPE(name) decltype(&::name)
REAL_TYPE(write) realWrite;
REAL_TYPE(pwrite) realPwrite;
REAL_TYPE(pwrite64) realPwrite64;
REAL_TYPE(writev) realWritev;
REAL_TYPE(fsync) realFsync;
REAL_TYPE(fdatasync) realFdatasync;

__attribute__((constructor)) void resolve() {
  realWrite = reinterpret_cast<REAL_TYPE(write)>(dlsym(RTLD_NEXT, "write"));
  realPwrite = reinterpret_cast<REAL_TYPE(pwrite)>(dlsym(RTLD_NEXT, "pwrite"));
  realPwrite64 = reinterpret_cast<REAL_TYPE(pwrite64)>(dlsym(RTLD_NEXT, "pwrite64"));
  realWritev = reinterpret_cast<REAL_TYPE(writev)>(dlsym(RTLD_NEXT, "writev"));
  realFsync = reinterpret_cast<REAL_TYPE(fsync)>(dlsym(RTLD_NEXT, "fsync"));
  realFdatasync = reinterpret_cast<REAL_TYPE(fdatasync)>(dlsym(RTLD_NEXT, "fdatasync"));
}

// Set while this thread decides a call: a signal handler that writes (the
// runner's self-pipe) while the thread it interrupted holds the lock goes
// straight through instead of waiting for that lock forever.
__thread int deciding __attribute__((tls_model("initial-exec")));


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
  if (!control || !*control || deciding) return 0;
  int saved = errno;
  // Only regular files are ever failed: pipes and sockets (the log, a
  // signal's self-pipe) go by without the lock.
  struct stat target;
  if (fstat(fd, &target) != 0 || !S_ISREG(target.st_mode)) {
    errno = saved;
    return 0;
  }
  deciding = 1;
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
            (void)!realWrite(out, line, static_cast<size_t>(k));
            close(out);
          }
        }
      }
    }
  }
  pthread_mutex_unlock(&mu);
  deciding = 0;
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
  if (!realWrite) resolve();
  return realWrite(fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  FAIL_IF(fd, kWrite, "pwrite");
  if (!realPwrite) resolve();
  return realPwrite(fd, buf, n, at);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  FAIL_IF(fd, kWrite, "pwrite64");
  if (!realPwrite64) resolve();
  return realPwrite64(fd, buf, n, at);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int n) {
  FAIL_IF(fd, kWrite, "writev");
  if (!realWritev) resolve();
  return realWritev(fd, iov, n);
}

extern "C" int fsync(int fd) {
  FAIL_IF(fd, kSync, "fsync");
  if (!realFsync) resolve();
  return realFsync(fd);
}

extern "C" int fdatasync(int fd) {
  FAIL_IF(fd, kSync, "fdatasync");
  if (!realFdatasync) resolve();
  return realFdatasync(fd);
}
