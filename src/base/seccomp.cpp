#include "base/seccomp.h"

#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/fscrypt.h>
#include <linux/fsverity.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <iterator>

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

constexpr sock_filter answer(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

// Appends a block for the call nr, skipped (by its length, counted here)
// when the call is another: body decides, each of its paths returning, so
// past a block the accumulator still holds the call's number.
void appendCallBlock(SeccompProgram& program, long nr, const SeccompProgram& body) {
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call(nr), 0, static_cast<uint8_t>(body.size())));
  program.insert(program.end(), body.begin(), body.end());
}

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
  SeccompProgram program = seccompProgram({});
  // clone and unshare both take their flags first.
  const SeccompProgram newUserRefused = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, seccompArgumentLow(0)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
      answer(seccompErrno(EPERM)),
      answer(SECCOMP_RET_ALLOW),
  };
  for (long nr : {SYS_clone, SYS_unshare}) appendCallBlock(program, nr, newUserRefused);
  for (long nr : {SYS_clone3, SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_keyctl, SYS_add_key,
                  SYS_request_key}) {
    appendCallBlock(program, nr, {answer(seccompErrno(ENOSYS))});
  }
  appendCallBlock(program, SYS_userfaultfd, {answer(seccompErrno(EPERM))});
  program.push_back(answer(SECCOMP_RET_ALLOW));
  return program;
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
    // A load and a test per argument (to the refusal when it differs), the
    // allowance, the refusal.
    SeccompProgram body;
    const int tests = 2 * static_cast<int>(rule.self.size());
    for (int i = 0; i < tests / 2; ++i) {
      body.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, seccompArgumentLow(rule.self[i].index)));
      body.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule.self[i].value, 0, static_cast<uint8_t>(tests - 2 * i - 1)));
    }
    if (!rule.self.empty()) body.push_back(answer(SECCOMP_RET_ALLOW));
    body.push_back(answer(seccompErrno(EPERM)));
    appendCallBlock(program, rule.nr, body);
  }
  program.push_back(answer(SECCOMP_RET_ALLOW));
  return program;
}

SeccompProgram ownerAndAttributeSeccompFilter() {
  // Newer than some headers; one number on every architecture.
  constexpr long kSetxattrat = 463;
  constexpr long kRemovexattrat = 466;
  SeccompProgram program = seccompProgram({});
  std::vector<long> owners = {SYS_fchown, SYS_fchownat};
#if defined(SYS_chown)
  owners.insert(owners.end(), {SYS_chown, SYS_lchown});  // only where the old calls exist
#endif
  for (long nr : owners) appendCallBlock(program, nr, {answer(seccompErrno(EPERM))});
  for (long nr : {static_cast<long>(SYS_setxattr), static_cast<long>(SYS_lsetxattr), static_cast<long>(SYS_fsetxattr),
                  kSetxattrat, static_cast<long>(SYS_removexattr), static_cast<long>(SYS_lremovexattr),
                  static_cast<long>(SYS_fremovexattr), kRemovexattrat}) {
    appendCallBlock(program, nr, {answer(seccompErrno(EOPNOTSUPP))});
  }
  // The file ioctls that change an inode's own metadata (its flags, such as
  // nodump or immutable; its generation; its project and extended flags; a
  // verity or encryption policy) need only a descriptor opened for reading.
  // The kernel reads the request as an int: its low 32 bits decide.
  const uint32_t metadataRequests[] = {
      static_cast<uint32_t>(FS_IOC_SETFLAGS),      static_cast<uint32_t>(FS_IOC32_SETFLAGS),
      static_cast<uint32_t>(FS_IOC_SETVERSION),    static_cast<uint32_t>(FS_IOC32_SETVERSION),
      static_cast<uint32_t>(FS_IOC_FSSETXATTR),    static_cast<uint32_t>(FS_IOC_ENABLE_VERITY),
      static_cast<uint32_t>(FS_IOC_SET_ENCRYPTION_POLICY),
  };
  constexpr int kRequests = static_cast<int>(std::size(metadataRequests));
  SeccompProgram ioctlBody = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, seccompArgumentLow(1))};
  for (int i = 0; i < kRequests; ++i) {
    // A match skips the tests after it and the allowance.
    ioctlBody.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, metadataRequests[i], static_cast<uint8_t>(kRequests - i), 0));
  }
  ioctlBody.push_back(answer(SECCOMP_RET_ALLOW));
  ioctlBody.push_back(answer(seccompErrno(EPERM)));
  appendCallBlock(program, SYS_ioctl, ioctlBody);
  program.push_back(answer(SECCOMP_RET_ALLOW));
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
