#include "landlockexec/privileges.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "base/oserror.h"
#include "base/seccomp.h"

namespace landlockexec {
namespace {

constexpr uint32_t kSocketTypeMask = 0xf;  // SOCK_NONBLOCK and SOCK_CLOEXEC sit above

constexpr uint32_t errnoAction(int err) { return base::seccompErrno(err); }
constexpr uint32_t argLow(int index) { return base::seccompArgumentLow(index); }

}  // namespace

base::Result<> dropCapabilities() {
  // Root that executes a program would otherwise get its capabilities back.
  const long secure = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                      SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (::prctl(PR_GET_SECUREBITS) != secure && ::prctl(PR_SET_SECUREBITS, secure) != 0 && errno != EPERM) {
    return base::fail(base::syscallError("prctl", errno));
  }
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap) >= 0; ++cap) {
    // EPERM: without CAP_SETPCAP the set cannot shrink, but then the
    // permitted set cleared below is all this process could ever use.
    if (::prctl(PR_CAPBSET_DROP, cap) != 0 && errno != EPERM && errno != EINVAL) {
      return base::fail(base::syscallError("prctl", errno));
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return base::fail(base::syscallError("prctl", errno));
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, data) != 0) return base::fail(base::syscallError("capset", errno));
  return {};
}

base::Result<> denyNetworkSystemCalls() {
  const base::SeccompProgram filter = base::seccompProgram({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_enter, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_register, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, errnoAction(ENOSYS)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, errnoAction(EACCES)),
      // socket: the Unix family only; socketpair: any family it takes
      // (only Unix). Both only as a stream or sequenced packets, the type
      // read without its flags: a Unix "raw" socket is a datagram socket.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(0)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 2, 0),
      BPF_STMT(BPF_RET | BPF_K, errnoAction(EACCES)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socketpair, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argLow(1)),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, errnoAction(EACCES)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
  return base::installSeccomp(filter);
}

base::Result<> denyIpcSystemCalls() {
  constexpr long kIpcCalls[] = {SYS_shmget,          SYS_shmat,      SYS_shmdt,        SYS_shmctl,    SYS_semget,
                                SYS_semop,           SYS_semtimedop, SYS_semctl,       SYS_msgget,    SYS_msgsnd,
                                SYS_msgrcv,          SYS_msgctl,     SYS_mq_open,      SYS_mq_unlink, SYS_mq_timedsend,
                                SYS_mq_timedreceive, SYS_mq_notify,  SYS_mq_getsetattr};
  constexpr size_t kCalls = std::size(kIpcCalls);
  base::SeccompProgram filter = base::seccompProgram({});
  // Each match jumps to the refusal after the last comparison.
  for (size_t i = 0; i < kCalls; ++i) {
    filter.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kIpcCalls[i]), static_cast<uint8_t>(kCalls - i), 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, errnoAction(EPERM)));
  return base::installSeccomp(filter);
}

base::Result<> refuseExploitHelpers() { return base::installSeccomp(base::sandboxSeccompFilter()); }

base::Result<> refuseOtherProcesses() { return base::installSeccomp(base::ownProcessSeccompFilter()); }

base::Result<> refuseOwnerAndAttributeChanges() { return base::installSeccomp(base::ownerAndAttributeSeccompFilter()); }

base::Result<> leaveSessionKeyring() {
  // A new, empty, anonymous session keyring in place of the caller's.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    return base::fail(base::syscallError("keyctl", errno));
  }
  return {};
}

}  // namespace landlockexec
