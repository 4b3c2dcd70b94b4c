#include "base/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace base {
namespace {

// Built in the parent: the child only reads the arrays.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// From here to childMain: the child's side, under the rules of spawn.h.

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
  int cgroup = -1;
  pid_t parent = 0;
  int error = 0;  // set by the child when it fails before exec
};

[[noreturn]] void childFails(SpawnPlan& plan, int err) {
  plan.error = err;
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

// Moves the child into the group: whatever it starts is born there, out of
// reach of a change of environment, session or process group.
void joinGroup(SpawnPlan& plan) {
  const int procs = ::openat(plan.cgroup, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (procs < 0) childFails(plan, errno);
  if (::write(procs, "0", 1) != 1) childFails(plan, errno);
  ::close(procs);
}

// Everything the child does before it executes the program, parentDeath
// being the signal our death sends it.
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
  if (plan.cgroup >= 0) joinGroup(plan);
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
  // Descriptors that some library opened without close-on-exec stay here.
  const unsigned first = STDERR_FILENO + 1 + static_cast<unsigned>(plan.extraCount);
  closeDescriptors(first, ~0U);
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

}  // namespace

// A vfork-style clone: we wait, suspended, until the child has executed
// the program or failed. Every signal stays blocked across the clone so
// that none is handled in the child before its dispositions are reset.
// Everything the child reads is made here, before the clone.
Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, const SpawnSettings& settings) {
  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(env);
  SpawnPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdio = settings.stdio;
  plan.dir = settings.dir.empty() ? nullptr : settings.dir.c_str();
  plan.extra = settings.extra.data();
  plan.extraCount = settings.extra.size();
  plan.newSessionKeyring = settings.newSessionKeyring;
  plan.cgroup = settings.cgroup;
  plan.parent = ::getpid();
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


}  // namespace base
