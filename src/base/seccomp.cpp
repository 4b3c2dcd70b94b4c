#include "base/seccomp.h"

#include <linux/audit.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>

#include "base/oserror.h"

namespace base {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// The x32 system calls share the x86-64 architecture value.
constexpr uint32_t kX32Bit = 0x40000000;

constexpr uint32_t call(long nr) { return static_cast<uint32_t>(nr); }

}  // namespace

SeccompProgram seccompProgram(std::initializer_list<sock_filter> rest) {
  SeccompProgram program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kX32Bit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, seccompErrno(ENOSYS)),
  };
  program.insert(program.end(), rest);
  return program;
}

SeccompProgram sandboxSeccompFilter() {
  // A jump's offset counts the instructions it skips.
  return seccompProgram({
      /* 0 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_clone), 7, 0),              // to 8
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_unshare), 6, 0),            // to 8
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_clone3), 8, 0),             // to 11
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_io_uring_setup), 7, 0),     // to 11
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_io_uring_enter), 6, 0),     // to 11
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_io_uring_register), 5, 0),  // to 11
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_userfaultfd), 5, 0),        // to 12
      /* 7 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // clone and unshare both take their flags first.
      /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, seccompArgumentLow(0)),
      /* 9 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 2, 0),  // to 12
      /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 11 */ BPF_STMT(BPF_RET | BPF_K, seccompErrno(ENOSYS)),
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, seccompErrno(EPERM)),
  });
}

Result<> installSeccomp(const SeccompProgram& program) {
  sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) return fail(syscallError("seccomp", errno));
  return {};
}

std::string seccompBytes(const SeccompProgram& program) {
  return std::string(reinterpret_cast<const char*>(program.data()), program.size() * sizeof(sock_filter));
}

}  // namespace base
