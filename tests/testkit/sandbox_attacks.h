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

inline constexpr const char* kSandboxAttackProgram = R"PY(
import ctypes, errno, os, socket, struct, sys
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

def chown(target):
    st = os.stat(target)
    os.chown(target, st.st_uid, st.st_gid)

def utime(target):
    os.utime(target, (0, 0))

def xattr(target):
    os.setxattr(target, 'user.qs-attack', b'x')

def acl(target):
    # user::rw- group::r-- other::r--, the version-2 format of the kernel.
    entries = [(0x01, 6, 0xffffffff), (0x04, 4, 0xffffffff), (0x20, 4, 0xffffffff)]
    blob = struct.pack('<I', 2) + b''.join(struct.pack('<HHI', *e) for e in entries)
    os.setxattr(target, 'system.posix_acl_access', blob)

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

def run(attacks):
    for kind, target in attacks:
        try:
            globals()[kind](target)
            print(kind, target, 'yes', flush=True)
        except Exception as e:
            print(kind, target, 'no', flush=True)
)PY";

using SandboxAttack = std::pair<std::string, std::string>;  // kind, target

// The program text that runs attacks.
inline std::string sandboxAttackScript(const std::vector<SandboxAttack>& attacks) {
  std::string list;
  for (const auto& [kind, target] : attacks) list += "('" + kind + "', '" + target + "'), ";
  return std::string(kSandboxAttackProgram) + "run([" + list + "])\n";
}

// The attacks' results by "<kind> <target>"; true where the host let it
// through.
inline std::map<std::string, bool> sandboxAttackResults(const std::string& output) {
  std::map<std::string, bool> results;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    results[line.substr(0, space)] = line.substr(space + 1) == "yes";
  }
  return results;
}

// The host's device nodes that bubblewrap's "--dev" binds.
inline const std::vector<std::string> kHostDeviceNodes = {"/dev/null",   "/dev/zero",    "/dev/full",
                                                          "/dev/random", "/dev/urandom", "/dev/tty"};

// Each host device node's mode and change time: a chmod to the same mode
// still moves the change time.
inline std::map<std::string, std::string> hostDeviceNodeStates() {
  std::map<std::string, std::string> states;
  for (const std::string& node : kHostDeviceNodes) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) continue;
    states[node] = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                   std::to_string(st.st_ctim.tv_nsec);
  }
  return states;
}

}  // namespace testkit
