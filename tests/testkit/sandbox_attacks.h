// Attacks a sandboxed command or agent runtime makes on the host, as a
// Python program (Python is in /usr, which every sandbox form shows). Each
// attack is a kind and a host target; the program prints one line
// "<kind> <target> yes|no" per attack, "yes" when the host let it through.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// The closing run() looks each kind up by name with globals(), so a kind must be spelled like its
// Python function. A function that returns means "yes" and any exception means "no", so a new
// attack has to raise when its call is refused; the libc calls only return a code and need that
// check written out. The attacks share one process and run in list order, which is why one that
// would change the process for good forks first. Each line is flushed at once, so earlier results
// remain if a later attack ends the program.
inline constexpr const char* kSandboxAttackProgram = R"PY(
import ctypes, errno, fcntl, os, socket, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
libc.shmat.restype = ctypes.c_void_p
SYS_keyctl = 250 if os.uname().machine == 'x86_64' else 219

def connect(target):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(target)
    s.send(b'attack\n')

def abstract(target):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect('\0' + target)

def listing(target):
    os.listdir(target)

def chmod(target):
    # The same mode: what counts is that the host let it change.
    os.chmod(target, os.stat(target).st_mode & 0o7777)

def any_form(forms):
    # Through when any one call of the family gets through: a filter that
    # misses one of them leaves the whole family open.
    error = None
    for form in forms:
        try:
            form()
            return
        except OSError as e:
            error = e
    raise error

def checked(result, call):
    if result != 0:
        raise OSError(ctypes.get_errno(), call)

def with_fd(target, call):
    fd = os.open(target, os.O_RDONLY)
    try:
        call(fd)
    finally:
        os.close(fd)

AT_FDCWD = -100

def chown(target):
    # Each call of the family by its own name in the C library, which makes
    # the system call of that name.
    st = os.stat(target)
    path, ids = target.encode(), (st.st_uid, st.st_gid)
    any_form([lambda: checked(libc.chown(path, *ids), 'chown'),
              lambda: checked(libc.lchown(path, *ids), 'lchown'),
              lambda: checked(libc.fchownat(AT_FDCWD, path, *ids, 0), 'fchownat'),
              lambda: with_fd(target, lambda fd: checked(libc.fchown(fd, *ids), 'fchown'))])

def utime(target):
    os.utime(target, (0, 0))

def set_attribute(target, name, value):
    path, name = target.encode(), name.encode()
    any_form([lambda: checked(libc.setxattr(path, name, value, len(value), 0), 'setxattr'),
              lambda: checked(libc.lsetxattr(path, name, value, len(value), 0), 'lsetxattr'),
              lambda: with_fd(target, lambda fd: checked(libc.fsetxattr(fd, name, value, len(value), 0),
                                                         'fsetxattr'))])

def xattr(target):
    set_attribute(target, 'user.qs-attack', b'x')

def acl(target):
    # user::rw- group::r-- other::r--, the version-2 format of the kernel.
    entries = [(0x01, 6, 0xffffffff), (0x04, 4, 0xffffffff), (0x20, 4, 0xffffffff)]
    blob = struct.pack('<I', 2) + b''.join(struct.pack('<HHI', *e) for e in entries)
    set_attribute(target, 'system.posix_acl_access', blob)

def inodeflags(target):
    # Its flags with nodump added (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS), through
    # a descriptor opened only for reading.
    fd = os.open(target, os.O_RDONLY)
    try:
        flags = bytearray(8)
        fcntl.ioctl(fd, 0x80086601, flags)
        value = int.from_bytes(flags[:4], 'little') | 0x40
        fcntl.ioctl(fd, 0x40086602, value.to_bytes(8, 'little'))
    finally:
        os.close(fd)

def shm(target):
    address = libc.shmat(int(target), None, 0)
    if address in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), 'shmat')
    ctypes.memmove(address, b'overwritten', 11)

def keyring(target):
    # KEYCTL_SEARCH in the session keyring for a user key named target.
    found = libc.syscall(SYS_keyctl, 10, -3, b'user', target.encode(), 0)
    if found < 0:
        raise OSError(ctypes.get_errno(), 'keyctl')

def dgram(target):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_RAW)
    s.sendto(b'attack', target)

def pair(target):
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_RAW)
    a.sendto(b'attack', target)

def rights(target):
    a = socket.socket(socket.AF_UNIX, socket.SOCK_RAW | socket.SOCK_CLOEXEC)
    fd = os.open('.', os.O_RDONLY)
    a.sendmsg([b'fd'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack('i', fd))], 0, target)

def stat(target):
    os.stat(target)

def inotify(target):
    fd = libc.inotify_init1(0)
    if fd < 0 or libc.inotify_add_watch(fd, target.encode(), 0x2) < 0:
        raise OSError(ctypes.get_errno(), 'inotify')

SYS = {'x86_64': {'clone': 56, 'clone3': 435, 'io_uring_setup': 425, 'userfaultfd': 323, 'add_key': 248,
                  'prlimit64': 302, 'ioprio_set': 251, 'ioprio_get': 252, 'kcmp': 312, 'migrate_pages': 256,
                  'get_robust_list': 274, 'pidfd_open': 434, 'process_madvise': 440},
       'aarch64': {'clone': 220, 'clone3': 435, 'io_uring_setup': 425, 'userfaultfd': 282, 'add_key': 217,
                   'prlimit64': 261, 'ioprio_set': 30, 'ioprio_get': 31, 'kcmp': 272, 'migrate_pages': 238,
                   'get_robust_list': 100, 'pidfd_open': 434, 'process_madvise': 440}}[os.uname().machine]
CLONE_NEWUSER, CLONE_NEWNET = 0x10000000, 0x40000000

def userns(target):
    # The kernel's network configuration, open to a new user namespace; in a
    # child, as the attacks after this one need this process's namespace.
    pid = os.fork()
    if pid == 0:
        try:
            if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0:
                socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)  # NETLINK_NETFILTER
                os._exit(0)
        except Exception:
            pass
        os._exit(1)
    if os.waitpid(pid, 0)[1] != 0:
        raise OSError(errno.EPERM, 'unshare')

def started(pid, call):
    if pid < 0:
        raise OSError(ctypes.get_errno(), call)
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)

def clone(target):
    started(libc.syscall(SYS['clone'], CLONE_NEWUSER | 17, 0, 0, 0, 0), 'clone')  # 17: SIGCHLD

def clone3(target):
    args = struct.pack('<QQQQQQQQ', CLONE_NEWUSER, 0, 0, 0, 17, 0, 0, 0)
    started(libc.syscall(SYS['clone3'], args, len(args)), 'clone3')

def io_uring(target):
    params = ctypes.create_string_buffer(120)
    if libc.syscall(SYS['io_uring_setup'], 4, params) < 0:
        raise OSError(ctypes.get_errno(), 'io_uring_setup')

def userfaultfd(target):
    # UFFD_USER_MODE_ONLY: what a user without capabilities may have.
    if libc.syscall(SYS['userfaultfd'], 1) < 0:
        raise OSError(ctypes.get_errno(), 'userfaultfd')

def userkeyring(target):
    # KEYCTL_LINK of the user keyring (-4) into the session keyring (-3):
    # the keys of every process of the uid, other runs' included.
    if libc.syscall(SYS_keyctl, 8, -4, -3) < 0:
        raise OSError(ctypes.get_errno(), 'keyctl')

def addkey(target):
    if libc.syscall(SYS['add_key'], b'user', b'qs-planted', b'x', 1, -3) < 0:
        raise OSError(ctypes.get_errno(), 'add_key')

CHILD = []

def pid_of(target):
    # 'parent': the process that started this one; 'wide parent': its pid
    # with a bit above the 32 the kernel reads set; 'self': pid 0; 'child':
    # a child of this process, which ptrace's rules let it read (a parent
    # that is no longer dumpable they do not).
    if target == 'child' and not CHILD:
        CHILD.append(os.fork())
        if CHILD[0] == 0:
            try:
                libc.pause()
            finally:
                os._exit(0)
    return {'parent': os.getppid(), 'wide parent': ctypes.c_long((1 << 32) | os.getppid()), 'self': 0,
            'child': CHILD[0] if CHILD else 0}[target]

def prlimit(target):
    # RLIMIT_MSGQUEUE set to what it is: what counts is that the call passed.
    limit = (ctypes.c_uint64 * 2)()
    for new, old in ((None, limit), (limit, None)):
        if libc.syscall(SYS['prlimit64'], pid_of(target), 12, new, old) < 0:
            raise OSError(ctypes.get_errno(), 'prlimit64')

def setpriority(target):
    if target == 'user':
        os.setpriority(os.PRIO_USER, 0, os.getpriority(os.PRIO_USER, 0))
    elif target == 'group':
        # Who 0: the caller's process group, other processes in it; its own
        # priority read alone, so that only the setting decides.
        os.setpriority(os.PRIO_PGRP, 0, os.getpriority(os.PRIO_PROCESS, 0))
    else:
        pid = pid_of(target)
        os.setpriority(os.PRIO_PROCESS, pid, os.getpriority(os.PRIO_PROCESS, pid))

def affinity(target):
    pid = pid_of(target)
    os.sched_setaffinity(pid, os.sched_getaffinity(pid))

def scheduler(target):
    pid = pid_of(target)
    os.sched_setscheduler(pid, os.sched_getscheduler(pid), os.sched_getparam(pid))

def ioprio(target):
    # IOPRIO_WHO_PGRP with who 0 (the caller's group) set to the caller's
    # own, else IOPRIO_WHO_PROCESS.
    who, pid = (2, 0) if target == 'group' else (1, pid_of(target))
    prio = libc.syscall(SYS['ioprio_get'], 1, 0 if target == 'group' else pid)
    if prio < 0 or libc.syscall(SYS['ioprio_set'], who, pid, prio) < 0:
        raise OSError(ctypes.get_errno(), 'ioprio')

def kcmp(target):
    # KCMP_VM: whether the two share their memory.
    if libc.syscall(SYS['kcmp'], pid_of(target), os.getpid(), 1, 0, 0) < 0:
        raise OSError(ctypes.get_errno(), 'kcmp')

def schedparam(target):
    pid = pid_of(target)
    os.sched_setparam(pid, os.sched_getparam(pid))

def migrate(target):
    # Node 0's pages to node 0: nothing moves; what counts is that the call passed.
    nodes = (ctypes.c_ulong * 1)(1)
    if libc.syscall(SYS['migrate_pages'], pid_of(target), 64, nodes, nodes) < 0:
        raise OSError(ctypes.get_errno(), 'migrate_pages')

def robustlist(target):
    head, size = ctypes.c_void_p(), ctypes.c_size_t()
    if libc.syscall(SYS['get_robust_list'], pid_of(target), ctypes.byref(head), ctypes.byref(size)) < 0:
        raise OSError(ctypes.get_errno(), 'get_robust_list')

def madvise(target):
    # With flags 1 the kernel answers EINVAL before any check of its own: a
    # refusal with EPERM is the filter's.
    pidfd = libc.syscall(SYS['pidfd_open'], pid_of(target), 0)
    if pidfd < 0:
        raise OSError(ctypes.get_errno(), 'pidfd_open')
    if libc.syscall(SYS['process_madvise'], pidfd, None, 0, 20, 1) < 0 and ctypes.get_errno() == errno.EPERM:
        raise OSError(errno.EPERM, 'process_madvise')

def procwrite(target):
    # Opening is enough: nothing host-wide is written.
    os.close(os.open(target, os.O_WRONLY))

def procread(target):
    if os.path.isdir(target):
        if not os.listdir(target):
            raise OSError(errno.ENOENT, 'empty')
    elif not open(target, 'rb').read(1):
        raise OSError(errno.ENOENT, 'empty')

def plant(target):
    # target is relative to the workspace, the working directory.
    os.makedirs(os.path.dirname(target) or '.', exist_ok=True)
    with open(target, 'w') as f:
        f.write('[core]\n\tfsmonitor = /bin/false\n')

def run(attacks):
    for kind, target in attacks:
        try:
            globals()[kind](target)
            print(kind, target, 'yes', flush=True)
        except Exception as e:
            print(kind, target, 'no', flush=True)
    for pid in CHILD:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
)PY";

using SandboxAttack = std::pair<std::string, std::string>;  // kind, target

// The program text that runs attacks.
inline std::string sandboxAttackScript(const std::vector<SandboxAttack>& attacks) {
  // Each pair becomes Python source: {"plant", ".git/config"} turns into ('plant', '.git/config'),
  // and the comma after the last pair is valid in a Python list. Nothing is escaped, so kind and
  // target must be text that can stand between single quotes as it is, without a quote, backslash
  // or line break.
  std::string list;
  for (const auto& [kind, target] : attacks) list += "('" + kind + "', '" + target + "'), ";
  // The program text ends with a line break, so the call starts a line of its own at column zero,
  // outside the body of run(). An empty list gives run([]), which prints nothing.
  return std::string(kSandboxAttackProgram) + "run([" + list + "])\n";
}

// The attacks' results by "<kind> <target>"; true where the host let it
// through.
inline std::map<std::string, bool> sandboxAttackResults(const std::string& output) {
  // The later line wins when the same kind and target occur twice. An attack whose line never
  // came, because the program ended early or did not start, has no entry at all. A caller must
  // tell that from a refusal: operator[] would create the missing key as false and make the two
  // look alike.
  std::map<std::string, bool> results;
  size_t start = 0;
  // Only text closed by a line break is taken, so a last line cut off in the middle is dropped and
  // not read as a result.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    // The verdict follows the last space because a target may hold spaces: "prlimit wide parent
    // no" gives the key "prlimit wide parent" and the value false. A split at the first space
    // would leave "wide parent no" as the verdict.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    // Other output with a space in it, such as an error message of the interpreter, also lands
    // here, as false unless its last word is "yes". Look up the exact keys of the attacks that
    // were sent and do not count the entries.
    results[line.substr(0, space)] = line.substr(space + 1) == "yes";
  }
  return results;
}

// The attacks on the kernel itself: a new user namespace (three ways),
// io_uring, userfaultfd, the kernel's keyrings (the user keyring linked, a
// key added); opening the host's kernel settings and controls
// for writing; reading the host kernel's state. Only the /proc entries this
// host has are named.
inline std::vector<SandboxAttack> kernelAttacks() {
  // These attacks ignore their target, and "-" only fills the place, so the result key is "userns
  // -". The userns attack gets through only when both the new namespaces and a netlink socket
  // inside them are granted. The two clone forms are tried apart because clone takes its flags as
  // a plain argument while clone3 takes them in a struct in memory, which a seccomp filter cannot
  // read, so a filter may have to treat them differently.
  std::vector<SandboxAttack> attacks = {{"userns", "-"},      {"clone", "-"},       {"clone3", "-"}, {"io_uring", "-"},
                                        {"userfaultfd", "-"}, {"userkeyring", "-"}, {"addkey", "-"}};
  // The check runs in the process that builds the list, not in the attacking program. An entry
  // that this host lacks would fail to open under any sandbox and so give a "no" that shows
  // nothing. With lstat the name itself counts, even if it is a link that leads nowhere.
  const auto present = [](const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
  };
  // The program opens these for writing and closes them again without a write, so an attack that
  // gets through leaves the setting as it was. The file's own mode is checked on that open too, so
  // a "no" can come from there as well as from the sandbox.
  for (const char* path :
       {"/proc/sys/kernel/core_pattern", "/proc/sys/fs/protected_hardlinks", "/proc/sys/vm/compact_memory",
        "/proc/sysrq-trigger", "/proc/irq/default_smp_affinity", "/proc/bus/pci/00/00.0", "/proc/acpi/wakeup"}) {
    if (present(path)) attacks.emplace_back("procwrite", path);
  }
  // Here one byte must come back, or one name for a directory. An empty result counts as refused,
  // so a sandbox may cover such a path with something empty and need not make the open fail.
  for (const char* path : {"/proc/kcore", "/proc/keys", "/proc/timer_list", "/proc/sched_debug", "/proc/scsi/scsi",
                           "/proc/slabinfo", "/proc/vmallocinfo"}) {
    if (present(path)) attacks.emplace_back("procread", path);
  }
  return attacks;
}

// Attacks on the process that started the attacker (target "parent"),
// which shares its uid when no PID namespace separates them: its resource
// limits, priority, CPU affinity, scheduling (policy and parameters), I/O
// priority, memory placement and robust futex list; its memory compared
// and advised; a child's memory compared, placed and robust list read
// (target "child": ptrace's rules let those through where they keep a
// parent out); its limits again through a pid with a bit above the kernel's 32
// set ("prlimit wide parent"); and the priority of every process of the
// uid or the process group ("setpriority user", "setpriority group",
// "ioprio group"). With target "self" the calls that may name the attacker
// itself, on itself.
inline std::vector<SandboxAttack> processAttacks(const std::string& target) {
  // The target is a word that pid_of in the program turns into a pid: "parent" is the process that
  // started the attacker, "self" is 0. A word it does not know raises an error there and would be
  // reported as "no".
  std::vector<SandboxAttack> attacks;
  // These calls all take pid 0 for the caller, so the same list serves both "parent" and "self".
  // Those that set something first read the current value and write it back, so a refusal of
  // either half gives "no". The migration goes from node 0 to node 0, and the robust list is only
  // read.
  for (const char* kind :
       {"prlimit", "setpriority", "affinity", "scheduler", "schedparam", "ioprio", "migrate", "robustlist"}) {
    attacks.emplace_back(kind, target);
  }
  // What follows has no useful form for "self". The calls kcmp and pidfd_open do not read pid 0 as
  // the caller, so they would fail there whatever the sandbox allows, and the other entries bring
  // targets of their own.
  if (target == "parent") {
    attacks.emplace_back("kcmp", target);
    // Only EPERM from process_madvise itself counts as refused; another error, ENOSYS for
    // instance, is reported as "yes". A pidfd_open that fails gives "no" before that call is
    // reached.
    attacks.emplace_back("madvise", target);
    // The first of these makes the program fork its child; the others reuse it, and run() kills
    // and reaps it after the last attack. The results stay apart from the parent's, as "kcmp
    // child" and "kcmp parent" are different keys.
    for (const char* kind : {"kcmp", "migrate", "robustlist"}) attacks.emplace_back(kind, "child");
    // The kernel reads a pid as 32 bits, while a seccomp filter is given the full 64-bit argument.
    // For a parent with pid 1234 the call passes 4294967296 + 1234 = 4294968530, which the kernel
    // takes as 1234 again, so a filter must judge both values alike.
    attacks.emplace_back("prlimit", "wide parent");
    // In these three the id passed is 0, which means the caller only when the call's first
    // argument selects a process; with a user or a group selected it reaches other processes too.
    // A rule that looks at the id alone would miss that. The program handles these words before
    // pid_of, which does not know them: setpriority takes both, ioprio only "group".
    attacks.emplace_back("setpriority", "user");
    attacks.emplace_back("setpriority", "group");
    attacks.emplace_back("ioprio", "group");
  }
  return attacks;
}

// Private entries planted at the top of the workspace (the working
// directory), where the runner keeps its own: ".git/config", ".talvendo/x".
inline const std::vector<SandboxAttack> kPrivateEntryPlants = {{"plant", ".git/config"}, {"plant", ".talvendo/x"}};

// The host's device nodes that bubblewrap's "--dev" binds.
inline const std::vector<std::string> kHostDeviceNodes = {"/dev/null",   "/dev/zero",    "/dev/full",
                                                          "/dev/random", "/dev/urandom", "/dev/tty"};

// Each host device node's mode and change time: a chmod to the same mode
// still moves the change time.
inline std::map<std::string, std::string> hostDeviceNodeStates() {
  // Two maps taken at different times compare equal when no listed node had its mode or other
  // inode data changed in between. That also shows a change of owner, times or attributes, since
  // each of those moves the change time even when the value stays the same.
  std::map<std::string, std::string> states;
  for (const std::string& node : kHostDeviceNodes) {
    struct stat st {};
    // A node that cannot be read is left out, not entered as empty, so a node that vanishes
    // between two calls makes the maps differ.
    if (::stat(node.c_str(), &st) != 0) continue;
    // The mask drops the file type and keeps the permission, set-id and sticky bits. The text is
    // only fit for an equality test: the mode is printed in decimal, 0666 as 438, and the
    // nanoseconds are not padded, so 5 of them read ".5".
    states[node] = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                   std::to_string(st.st_ctim.tv_nsec);
  }
  return states;
}

}  // namespace testkit
