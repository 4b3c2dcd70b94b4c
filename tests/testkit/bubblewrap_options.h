// The options bubblewrap starts every sandbox of ours with (a command's or
// an agent runtime's), as the tests of both expect them in full.
#pragma once

#include <string>
#include <vector>

namespace testkit {

// From the namespaces to the private /workspace: the host name, and /tmp
// of tmpBytes.
inline std::vector<std::string> bubblewrapBaseOptions(const std::string& hostname, const std::string& tmpBytes) {
  return {"--unshare-user",
          "--unshare-pid",
          "--unshare-ipc",
          "--unshare-uts",
          "--unshare-cgroup-try",
          "--die-with-parent",
          "--new-session",
          "--disable-userns",
          "--cap-drop",
          "ALL",
          "--hostname",
          hostname,
          "--ro-bind",
          "/usr",
          "/usr",
          "--ro-bind-try",
          "/bin",
          "/bin",
          "--ro-bind-try",
          "/lib",
          "/lib",
          "--ro-bind-try",
          "/lib64",
          "/lib64",
          "--dir",
          "/etc",
          "--ro-bind-try",
          "/etc/ld.so.cache",
          "/etc/ld.so.cache",
          "--ro-bind-try",
          "/etc/ssl",
          "/etc/ssl",
          "--ro-bind-try",
          "/etc/resolv.conf",
          "/etc/resolv.conf",
          "--ro-bind-try",
          "/etc/hosts",
          "/etc/hosts",
          "--ro-bind-try",
          "/etc/nsswitch.conf",
          "/etc/nsswitch.conf",
          "--proc",
          "/proc",
          "--dev",
          "/dev",
          "--size",
          tmpBytes,
          "--tmpfs",
          "/tmp",
          "--dir",
          "/tmp/home",
          "--dir",
          "/workspace"};
}

}  // namespace testkit
