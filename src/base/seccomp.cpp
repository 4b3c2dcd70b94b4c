#include "base/seccomp.h"

#include <linux/audit.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
      /* 0 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_clone), 10, 0),             // to 11
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_unshare), 9, 0),            // to 11
      /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_clone3), 11, 0),            // to 14
      /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_io_uring_setup), 10, 0),    // to 14
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_io_uring_enter), 9, 0),     // to 14
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_io_uring_register), 8, 0),  // to 14
      /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_keyctl), 7, 0),             // to 14
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_add_key), 6, 0),            // to 14
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_request_key), 5, 0),        // to 14
      /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(SYS_userfaultfd), 5, 0),        // to 15
      /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // clone and unshare both take their flags first.
      /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, seccompArgumentLow(0)),
      /* 12 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 2, 0),  // to 15
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, seccompErrno(ENOSYS)),
      /* 15 */ BPF_STMT(BPF_RET | BPF_K, seccompErrno(EPERM)),
  });
}

SeccompProgram ownProcessSeccompFilter() {
  // A call is allowed when each of its arguments listed holds the value
  // beside it; a call with none listed is always refused. The kernel reads
  // each of these arguments as an int: its low 32 bits decide.
  struct Argument {
    int index;
    uint32_t value;
  };
  struct Rule {
    long nr;
    std::vector<Argument> self;
  };
  const Rule rules[] = {
      {SYS_prlimit64, {{0, 0}}},
      {SYS_setpriority, {{0, PRIO_PROCESS}, {1, 0}}},
      {SYS_getpriority, {{0, PRIO_PROCESS}, {1, 0}}},
      {SYS_ioprio_set, {{0, IOPRIO_WHO_PROCESS}, {1, 0}}},
      {SYS_sched_setaffinity, {{0, 0}}},
      {SYS_sched_setscheduler, {{0, 0}}},
      {SYS_sched_setparam, {{0, 0}}},
      {SYS_sched_setattr, {{0, 0}}},
      {SYS_migrate_pages, {{0, 0}}},
      {SYS_move_pages, {{0, 0}}},
      {SYS_get_robust_list, {{0, 0}}},
      {SYS_kcmp, {}},
      {SYS_process_madvise, {}},
      {SYS_process_mrelease, {}},
  };
  SeccompProgram program = seccompProgram({});
  for (const Rule& rule : rules) {
    if (rule.self.empty()) {
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(rule.nr), 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, seccompErrno(EPERM)));
      continue;
    }
    // The number's test (past the block when it differs), a load and a
    // test per argument (to the refusal when it differs), the allowance,
    // the refusal. The accumulator holds the number again only where the
    // block was skipped.
    const int tests = 2 * static_cast<int>(rule.self.size());
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(rule.nr), 0, static_cast<uint8_t>(tests + 2)));
    for (int i = 0; i < tests / 2; ++i) {
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, seccompArgumentLow(rule.self[i].index)));
      program.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule.self[i].value, 0, static_cast<uint8_t>(tests - 2 * i - 1)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, seccompErrno(EPERM)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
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
