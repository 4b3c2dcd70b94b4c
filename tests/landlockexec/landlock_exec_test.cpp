// The real quarnel-landlock-exec confining real shells: what the command can
// reach in both forms, the denied workspace entries, the network switch,
// the exit status, and the refusals that never run the command.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "testkit/confine.h"
#include "testkit/fork_storm.h"
#include "testkit/other_uid.h"
#include "testkit/processes.h"
#include "testkit/sandbox_attacks.h"
#include "testkit/testkit.h"

namespace {

const std::string kHelper = QS_LANDLOCK_EXEC_PATH;
const uid_t kNobody = testkit::otherUid();

struct HelperRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Who runs the helper: root, nobody with a user namespace, and nobody where
// none can be made ("alone").
struct UserMode {
  std::string name;
  bool nobody;
  bool namespaces;
};
const UserMode kUserModes[] = {{"root", false, true}, {"nobody", true, true}, {"nobody alone", true, false}};

class LandlockExec : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    for (const char* d : {"ws/sub", "ws/.talvendo", "scratch", "config", "other", "control", "ro"}) {
      fs::create_directories(dir_.join(d));
    }
    testkit::writeFile(ws_ + "/file.txt", "workspace\n");
    testkit::writeFile(ws_ + "/.git", "gitdir: /elsewhere\n");
    testkit::writeFile(ws_ + "/.talvendo/secret", "private\n");
    testkit::writeFile(dir_.join("config/secret.txt"), "config\n");
    testkit::writeFile(dir_.join("other/file.txt"), "other worktree\n");
    testkit::writeFile(dir_.join("ro/tool.txt"), "read-only root\n");
  }

  HelperRun helper(std::vector<std::string> args, const std::string& script) const {
    base::ProcessOptions options;
    options.argv = {kHelper};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.argv.insert(options.argv.end(), {"--", "/bin/sh", "-c", script});
    options.dir = ws_;
    auto ran = base::runProcess(testkit::ctx(), options);
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? HelperRun{ran->exitCode, ran->stdoutData, ran->stderrData} : HelperRun{};
  }
  std::vector<std::string> runtimeForm() const { return {"--workspace", ws_, "--scratch", scratch_}; }
  std::vector<std::string> commandForm(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--workspace", ws_, "--working-directory", ".", "--scratch", scratch_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Without namespaces the helper refuses root: the runs that show that
  // form are an unprivileged user's, who then owns the fixture.
  std::vector<std::string> withoutNamespaces(std::vector<std::string> argv) const {
    if (::getuid() != 0) return argv;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    EXPECT_EQ(::chown(dir_.str().c_str(), kNobody, kNobody), 0);
    ::chmod(dir_.str().c_str(), 0755);
    // The parent-death signal too, which a change of user would clear.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + testkit::otherUidText(),
                               "--regid=" + testkit::otherUidText(), "--clear-groups", "--pdeathsig=keep"});
    return argv;
  }

  testkit::TempDir dir_;
  std::string ws_ = dir_.join("ws");
  std::string scratch_ = dir_.join("scratch");
};

// Starts the helper as a child of this test with its output in outFd, under
// a seccomp filter answering err to the system call nr when nr >= 0 (how
// a kernel without a feature looks to the helper). With ParentDeath::Kill it
// gets SIGKILL when its parent dies, as the runner's children do.
enum class ParentDeath { Ignore, Kill };
pid_t startHelper(const std::vector<std::string>& argv, const std::string& dir, int outFd, long nr = -1, int err = 0,
                  ParentDeath parentDeath = ParentDeath::Ignore) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (parentDeath == ParentDeath::Kill && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
    ::_exit(95);
  }
  ::dup2(outFd, 1);
  ::dup2(outFd, 2);
  if (nr >= 0 && !testkit::refuseSystemCall(nr, err)) ::_exit(99);
  if (::chdir(dir.c_str()) != 0) ::_exit(97);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(98);
}

// A stand-in runner, a child of this test that starts the helper through
// start with SIGKILL as the helper's parent-death signal (as the runner's
// process runner does) and then waits to be killed. Returns its pid.
pid_t startRunner(const std::function<pid_t(ParentDeath)>& start) {
  const pid_t runner = ::fork();
  if (runner != 0) return runner;
  start(ParentDeath::Kill);
  for (;;) ::pause();
}

// Runs the helper to its end; exitCode is -1 when a signal ended it.
HelperRun runHelper(const std::vector<std::string>& argv, const std::string& dir, long nr = -1, int err = 0) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = startHelper(argv, dir, out[1], nr, err);
  ::close(out[1]);
  HelperRun run;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.err.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = run.err;
  return run;
}

// Processes whose command line holds token, by pid, the helper itself left out.
std::vector<pid_t> processesNamed(const std::string& token) {
  return testkit::processesWithCommandLine(token, "--workspace");
}

struct ReachCase {
  std::string name;
  std::string script;
  bool allowed;
};

// Runs each case's script with the same arguments; "$D" is root.
void expectReach(const std::function<HelperRun(const std::string&)>& run, const std::string& root,
                 const std::vector<ReachCase>& cases) {
  for (const auto& c : cases) {
    const HelperRun r = run("D=" + root + "; " + c.script);
    EXPECT_EQ(r.exitCode == 0, c.allowed) << c.name << ": exit " << r.exitCode << " " << r.err;
  }
}

TEST_F(LandlockExec, RuntimeFormReachesWorkspaceScratchAndSystemOnly) {
  const std::string probe = "/usr/qs-landlock-probe-" + std::to_string(::getpid());
  expectReach([&](const std::string& s) { return helper(runtimeForm(), s); }, dir_.str(),
              {
                  {"read workspace", "cat $D/ws/file.txt", true},
                  {"write workspace", "echo x > $D/ws/new.txt && cat $D/ws/new.txt", true},
                  {"make a workspace directory", "mkdir $D/ws/made && echo y > $D/ws/made/f", true},
                  {"write scratch", "echo x > $D/scratch/f && cat $D/scratch/f", true},
                  {"run from /usr", "/usr/bin/env true", true},
                  {"read /etc/hosts", "cat /etc/hosts", true},
                  {"write /dev/null", "echo x > /dev/null", true},
                  {"read the configuration directory", "cat $D/config/secret.txt", false},
                  {"list the configuration directory", "ls $D/config", false},
                  {"read a second worktree", "cat $D/other/file.txt", false},
                  {"write /usr", "touch " + probe, false},
                  {"read /etc/shadow", "cat /etc/shadow", false},
                  {"write /tmp", "echo x > /tmp/qs-landlock-probe", false},
                  {"read its own executable's link", "test \"$(readlink /proc/self/exe)\" = /usr/bin/readlink", true},
                  {"open in /proc", "cat /proc/self/status", false},
                  {"write in /proc", "echo x > /proc/sys/kernel/hostname", false},
              });
  std::error_code ignored;
  EXPECT_FALSE(std::filesystem::remove(probe, ignored)) << "the command wrote " << probe;
}

// The agent runtime reaches its session's socket in the control root.
TEST_F(LandlockExec, ControlRootSocketAcceptsTheRuntime) {
  const std::string path = dir_.join("control/session.sock");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::string received;
  std::thread server([&] {
    pollfd pfd{listener.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 20000) != 1) return;
    base::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[256];
    const ssize_t n = client ? ::read(client.get(), buffer, sizeof buffer) : -1;
    if (n > 0) received.assign(buffer, static_cast<size_t>(n));
  });
  auto args = runtimeForm();
  args.insert(args.end(), {"--control-socket", path});
  const HelperRun r = helper(args, "curl -s -m 10 --unix-socket " + path + " http://runner/ping; true");
  server.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(received.starts_with("GET /ping HTTP/1.1\r\n")) << received << r.err;
}

// As root (or in a user namespace) the denied entries are masked and the
// top level stays writable.
TEST_F(LandlockExec, DeniedEntriesAreMaskedAndTheTopLevelStaysWritable) {
  const auto args = commandForm({"--workspace-writable", "--deny-entry", ".git", "--deny-entry", ".talvendo"});
  expectReach([&](const std::string& s) { return helper(args, s); }, dir_.str(),
              {
                  {"read a file", "cat file.txt", true},
                  {"write beneath a directory", "echo y > sub/new && mkdir sub/d && rm sub/new", true},
                  {"create at the top level", "mkdir build && echo z > build/out && echo z > top-new", true},
                  {"remove a created top-level entry", "touch gone && rm gone", true},
                  {"read .git", "grep -q gitdir .git", false},
                  {"remove .git", "rm -f .git && test ! -e .git", false},
                  {"rename .git", "mv .git moved", false},
                  {"list .talvendo", "ls -a .talvendo | grep -q secret", false},
                  {"read .talvendo", "cat .talvendo/secret", false},
                  {"write .talvendo", "echo x > .talvendo/new", false},
                  {"unmount the mask", "umount .git", false},
              });
  (void)helper(args, "echo 'gitdir: /x' > .git");
  EXPECT_EQ(testkit::readFile(ws_ + "/.git"), "gitdir: /elsewhere\n");
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/.talvendo/new"));
  EXPECT_TRUE(std::filesystem::exists(ws_ + "/build/out"));
}

// A mask follows no link: a denied entry that is one is refused.
TEST_F(LandlockExec, ADeniedEntryThatIsALinkIsRefused) {
  std::filesystem::remove(ws_ + "/.git");
  std::filesystem::create_symlink(dir_.join("config"), ws_ + "/.git");
  const HelperRun r = helper(commandForm({"--deny-entry", ".git"}), "true");
  EXPECT_EQ(r.exitCode, 125);
  EXPECT_EQ(r.err, "quarnel-landlock-exec: confine: " + ws_ + "/.git is a symbolic link and cannot be hidden\n");
}

// Root without a mount namespace would run a command that can change the
// mode and owner of every host file: the helper refuses instead.
TEST_F(LandlockExec, RootWithoutNamespacesIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "runs as root";
  const std::string marker = scratch_ + "/ran";
  std::vector<std::string> argv = {kHelper};
  for (const auto& args : {runtimeForm(), commandForm({"--workspace-writable"})}) {
    auto full = argv;
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"--", "/bin/sh", "-c", "touch " + marker});
    const HelperRun r = runHelper(full, ws_, SYS_unshare, EPERM);
    EXPECT_EQ(r.exitCode, 125);
    EXPECT_EQ(r.err,
              "quarnel-landlock-exec: as root the helper needs mount, PID and IPC namespaces of its own; the command "
              "is not run without them\n");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What the runner asks before it leaves the reaper out: whether the helper
// gets its namespaces here, and, having been told to need them, that it
// refuses rather than run without them, in each user mode.
TEST_F(LandlockExec, NamespacesAreProbedAndCanBeRequired) {
  const std::string marker = scratch_ + "/ran";
  for (const UserMode& mode : kUserModes) {
    if (mode.nobody && ::getuid() != 0) continue;
    std::vector<std::string> probe = {kHelper, "--probe-namespaces"};
    std::vector<std::string> run = {kHelper};
    const auto args = commandForm({"--workspace-writable", "--require-namespaces"});
    run.insert(run.end(), args.begin(), args.end());
    run.insert(run.end(), {"--", "/bin/sh", "-c", "touch " + marker});
    if (mode.nobody) {
      probe = withoutNamespaces(probe);
      run = withoutNamespaces(run);
    }
    const long nr = mode.namespaces ? -1 : SYS_unshare;
    const HelperRun probed = runHelper(probe, ws_, nr, EPERM);
    EXPECT_EQ(probed.exitCode, 0) << mode.name << ": " << probed.err;
    EXPECT_EQ(probed.out, mode.namespaces ? "namespaces\n" : "none\n") << mode.name;
    const HelperRun ran = runHelper(run, ws_, nr, EPERM);
    EXPECT_EQ(ran.exitCode, mode.namespaces ? 0 : 125) << mode.name << ": " << ran.err;
    EXPECT_EQ(std::filesystem::exists(marker), mode.namespaces) << mode.name;
    if (!mode.namespaces) {
      EXPECT_EQ(ran.err,
                "quarnel-landlock-exec: mount, PID and IPC namespaces of its own are unavailable and were required; "
                "the command is not run\n");
    }
    std::filesystem::remove(marker);
  }
}

// Without namespaces the entries are left out by granting the others one
// by one, which leaves the top level closed.
TEST_F(LandlockExec, WithoutNamespacesDeniedEntriesAreLeftOut) {
  std::vector<std::string> argv = {kHelper};
  const auto args = commandForm({"--workspace-writable", "--deny-entry", ".git", "--deny-entry", ".talvendo"});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--", "/bin/sh", "-c"});
  const auto run = [&](const std::string& script) {
    auto full = argv;
    full.push_back(script);
    return runHelper(withoutNamespaces(full), ws_, SYS_unshare, EPERM);
  };
  expectReach(run, dir_.str(),
              {
                  {"read a file", "cat file.txt", true},
                  {"write beneath a directory", "echo y > sub/new && rm sub/new", true},
                  {"read .git", "cat .git", false},
                  {"write .git", "echo 'gitdir: /x' > .git", false},
                  {"rename .git", "mv .git moved", false},
                  {"read .talvendo", "cat .talvendo/secret", false},
                  {"create at the top level", "echo z > top-new", false},
              });
  EXPECT_EQ(testkit::readFile(ws_ + "/.git"), "gitdir: /elsewhere\n");
}

TEST_F(LandlockExec, CommandFormWorkspaceIsReadOnlyUnlessWritable) {
  const auto args = commandForm({"--read-only-root", dir_.join("ro")});
  expectReach([&](const std::string& s) { return helper(args, s); }, dir_.str(),
              {
                  {"read the workspace", "cat file.txt", true},
                  {"write the workspace", "echo y > sub/new", false},
                  {"read a read-only root", "cat $D/ro/tool.txt", true},
                  {"write a read-only root", "echo y > $D/ro/tool.txt", false},
                  {"write scratch", "echo x > $D/scratch/f", true},
              });
}

TEST_F(LandlockExec, CommandRunsInItsWorkingDirectoryAndItsStatusPassesThrough) {
  const HelperRun r = helper({"--workspace", ws_, "--working-directory", "sub", "--scratch", scratch_},
                             "pwd; echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, testkit::real(ws_) + "/sub\nout\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST_F(LandlockExec, DenyNetworkRefusesTcp) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string connect =
      "exec /bin/bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(address.sin_port)) + "'";

  EXPECT_EQ(helper(commandForm({}), connect).exitCode, 0) << "without --deny-network";
  const HelperRun denied = helper(commandForm({"--deny-network"}), connect);
  EXPECT_NE(denied.exitCode, 0);
  EXPECT_NE(denied.err.find("Permission denied"), std::string::npos) << denied.err;
}

// A double-forked setsid daemon that ignores the polite signals and keeps
// writing into the workspace ends with the command however the run ends:
// the command exits, the helper is told to stop, (with namespaces) the
// helper itself is killed, or the runner that started it, as the runner's
// process runner starts it (SIGKILL as its parent-death signal), is killed.
TEST_F(LandlockExec, NoProcessOutlivesTheCommand) {
  struct Case {
    bool namespaces;
    std::string end;  // "exit", "term", "kill" or "runner-kill"
  };
  const std::vector<Case> cases = {{true, "exit"},  {true, "term"},  {true, "kill"},        {true, "runner-kill"},
                                   {false, "exit"}, {false, "term"}, {false, "runner-kill"}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = (c.namespaces ? "namespaces/" : "subreaper/") + c.end;
    const std::string token = "qs-daemon-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    const std::string log = ws_ + "/" + token + ".log";
    const std::string script = "(setsid /bin/bash -c 'trap \"\" TERM HUP INT; while :; do echo x >> " + log +
                               "; sleep 0.05; done' &); until [ -s " + log + " ]; do sleep 0.01; done; " +
                               (c.end == "exit" ? "exit 3" : "touch " + ws_ + "/" + token + ".ready; exec sleep 600");
    std::vector<std::string> argv = {kHelper};
    const auto args = commandForm({"--workspace-writable"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
    base::UniqueFd out(::open(dir_.join("out-" + token).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!c.namespaces) argv = withoutNamespaces(argv);
    const auto start = [&](ParentDeath parentDeath) {
      return c.namespaces ? startHelper(argv, ws_, out.get(), -1, 0, parentDeath)
                          : startHelper(argv, ws_, out.get(), SYS_unshare, EPERM, parentDeath);
    };
    // The runner: a process between this test and the helper.
    const pid_t pid = c.end == "runner-kill" ? startRunner(start) : start(ParentDeath::Ignore);
    if (c.end != "exit") {
      ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(ws_ + "/" + token + ".ready"); })) << name;
      EXPECT_FALSE(processesNamed(token).empty()) << name << ": the daemon never ran";
      ::kill(pid, c.end == "term" ? SIGTERM : SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << name;
    if (c.end == "exit") {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
          << name << ": status " << status << " " << testkit::readFile(dir_.join("out-" + token));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (c.end == "term" ? SIGTERM : SIGKILL)) << name;
    }
    if (c.end == "kill" || c.end == "runner-kill") {
      // Nobody waits for the helper to finish: its namespace's init dies
      // with it, or, killed by its parent's death, it ends the run itself.
      EXPECT_TRUE(testkit::eventually([&] { return processesNamed(token).empty(); })) << name;
    } else {
      // The helper returns only once every process of the run is gone.
      EXPECT_EQ(processesNamed(token), std::vector<pid_t>{}) << name;
    }
  }
}

// Without root the helper takes a user namespace of its own ids for the
// same masks and the same end of every process.
TEST_F(LandlockExec, UnprivilegedTheHelperUsesAUserNamespace) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  for (const std::string& path : {dir_.str(), ws_, ws_ + "/.talvendo", ws_ + "/.git", ws_ + "/sub", scratch_}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
  ::chmod(ws_.c_str(), 0755);
  const std::string token = "qs-daemon-" + std::to_string(::getpid()) + "-nobody";
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + testkit::otherUidText(),
                                   "--regid=" + testkit::otherUidText(), "--clear-groups", kHelper};
  const auto args = commandForm({"--workspace-writable", "--deny-entry", ".git", "--deny-entry", ".talvendo"});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(),
              {"--", "/bin/sh", "-c",
               "(setsid /bin/sh -c 'sleep 600' " + token +
                   " &); mkdir top && ! grep -q gitdir .git && ! cat .talvendo/secret && test \"$(id -u)\" = " +
                   testkit::otherUidText()});
  const HelperRun r = runHelper(argv, ws_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(ws_ + "/top"));
  EXPECT_EQ(processesNamed(token), std::vector<pid_t>{});
}

// Sockets that reach past the command: a UDP datagram to a host listener,
// a pathname Unix socket, Unix datagrams sent by name (from a datagram
// socket, a pair, or a "raw" Unix socket, which is a datagram socket too,
// with or without flags beside its type, one carrying a descriptor), a raw
// ICMP socket. The Unix sockets lie in the scratch directory, which the
// command's view holds, as any host socket would be without one. Each
// reaches its target without --deny-network (but the raw ICMP socket,
// which needs a capability the command never has).
TEST_F(LandlockExec, DenyNetworkClosesEverySocketButLocalPairs) {
  base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string udpPort = std::to_string(ntohs(address.sin_port));

  const auto unixSocket = [](const std::string& path, int type) {
    base::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&un), sizeof un), 0) << path;
    if (type == SOCK_STREAM) ::listen(fd.get(), 8);
    return fd;
  };
  const std::string streamPath = scratch_ + "/stream.sock";
  const std::string datagramPath = scratch_ + "/datagram.sock";
  base::UniqueFd stream = unixSocket(streamPath, SOCK_STREAM);
  base::UniqueFd datagram = unixSocket(datagramPath, SOCK_DGRAM);
  const auto received = [](int fd) {
    char buffer[64];
    bool any = false;
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) any = true;
    return any;
  };
  const auto accepted = [](int fd) {
    base::UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    return bool(peer);
  };

  struct Case {
    std::string name;
    std::string perl;
    std::function<bool()> arrived;  // null: only the exit status counts
    bool openWithoutDenial;
  };
  const std::vector<Case> cases = {
      {"UDP to a host listener",
       "socket(S, PF_INET, SOCK_DGRAM, 0) or exit 1; send(S, 'x', 0, pack_sockaddr_in(" + udpPort +
           ", inet_aton('127.0.0.1'))) or exit 1",
       [&] { return received(udp.get()); }, true},
      {"pathname stream socket",
       "socket(S, PF_UNIX, SOCK_STREAM, 0) or exit 1; connect(S, pack_sockaddr_un('" + streamPath + "')) or exit 1",
       [&] { return accepted(stream.get()); }, true},
      {"Unix datagram sent by name from a pair",
       "socketpair(A, B, AF_UNIX, SOCK_DGRAM, 0) or exit 1; send(A, 'x', 0, pack_sockaddr_un('" + datagramPath +
           "')) or exit 1",
       [&] { return received(datagram.get()); }, true},
      {"Unix datagram socket", "socket(S, PF_UNIX, SOCK_DGRAM, 0) or exit 1", nullptr, true},
      {"Unix raw socket sent by name",
       "socket(S, PF_UNIX, SOCK_RAW, 0) or exit 1; send(S, 'x', 0, pack_sockaddr_un('" + datagramPath + "')) or exit 1",
       [&] { return received(datagram.get()); }, true},
      {"Unix raw socket with flags",
       "socket(S, PF_UNIX, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) or exit 1; send(S, 'x', 0, "
       "pack_sockaddr_un('" +
           datagramPath + "')) or exit 1",
       [&] { return received(datagram.get()); }, true},
      {"Unix raw pair sent by name",
       "socketpair(A, B, AF_UNIX, SOCK_RAW, 0) or exit 1; send(A, 'x', 0, pack_sockaddr_un('" + datagramPath +
           "')) or exit 1",
       [&] { return received(datagram.get()); }, true},
      {"raw ICMP socket", "socket(S, PF_INET, SOCK_RAW, 1) or exit 1", nullptr, false},
  };
  for (const Case& c : cases) {
    const std::string script = "exec /usr/bin/perl -MSocket -e \"" + c.perl + "\"";
    for (bool deny : {false, true}) {
      const HelperRun r =
          helper(commandForm(deny ? std::vector<std::string>{"--deny-network"} : std::vector<std::string>{}), script);
      const bool open = !deny && c.openWithoutDenial;
      EXPECT_EQ(r.exitCode == 0, open) << c.name << (deny ? " denied" : " allowed") << ": " << r.err;
      // Loopback delivery is done when the sender's call returns.
      if (c.arrived) {
        EXPECT_EQ(c.arrived(), open) << c.name << (deny ? " denied" : " allowed");
      }
    }
  }
  // A descriptor of the workspace handed to a host process.
  const std::string rights = testkit::sandboxAttackScript({{"rights", datagramPath}});
  for (bool deny : {false, true}) {
    const HelperRun r =
        helper(commandForm(deny ? std::vector<std::string>{"--deny-network"} : std::vector<std::string>{}),
               "exec /usr/bin/python3 -c \"" + rights + "\"");
    EXPECT_EQ(r.out, "rights " + datagramPath + (deny ? " no\n" : " yes\n")) << r.err;
    EXPECT_EQ(received(datagram.get()), !deny);
  }
  // What stays: a stream pair inside the command.
  EXPECT_EQ(helper(commandForm({"--deny-network"}),
                   "exec /usr/bin/perl -MSocket -e 'socketpair(A, B, AF_UNIX, SOCK_STREAM, 0) or exit 1'")
                .exitCode,
            0);
}

// A host shared-memory segment (root's, mode 0600) is out of reach in
// both forms: an IPC namespace of the run's own, or without namespaces no
// System V IPC at all.
TEST_F(LandlockExec, HostSharedMemoryIsOutOfReach) {
  const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  ASSERT_GE(segment, 0);
  char* memory = static_cast<char*>(::shmat(segment, nullptr, 0));
  ASSERT_NE(memory, reinterpret_cast<char*>(-1));
  std::strcpy(memory, "secret");
  const std::string program = testkit::sandboxAttackScript({{"shm", std::to_string(segment)}});
  for (const bool namespaces : {true, false}) {
    for (const auto& args : {runtimeForm(), commandForm({})}) {
      std::vector<std::string> argv = {kHelper};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.insert(argv.end(), {"--", "/usr/bin/python3", "-c", program});
      const HelperRun r =
          namespaces ? runHelper(argv, ws_) : runHelper(withoutNamespaces(argv), ws_, SYS_unshare, EPERM);
      EXPECT_EQ(r.out, "shm " + std::to_string(segment) + " no\n") << (namespaces ? "namespaces" : "subreaper");
    }
  }
  EXPECT_STREQ(memory, "secret");
  ::shmdt(memory);
  ::shmctl(segment, IPC_RMID, nullptr);
}

// What Landlock alone (an unprivileged helper without user namespaces)
// leaves in reach, as the README's table says: pathname sockets the user
// may connect to, the mode, times and attributes of the user's own files,
// and the existence of host paths. Host IPC objects, the caller's session
// keys and abstract sockets stay out of reach.
TEST_F(LandlockExec, WithoutNamespacesLandlockAloneLeavesThisInReach) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string socketPath = dir_.join("other/host.sock");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
  ASSERT_GE(segment, 0);
  const std::string secret = dir_.join("config/secret.txt");
  // Inode flags need only a descriptor opened for reading: a file the run
  // may read shows the filter, not Landlock, refusing them.
  const std::string readable = ws_ + "/flags.txt";
  testkit::writeFile(readable, "x\n");
  // The owner, the attributes (ACLs among them) and the inode flags of the
  // user's own files are refused by the filter; modes and times are not
  // governed.
  const std::vector<std::pair<testkit::SandboxAttack, bool>> cases = {
      {{"connect", socketPath}, true},
      {{"chmod", secret}, true},
      {{"utime", secret}, true},
      {{"xattr", secret}, false},
      {{"acl", secret}, false},
      {{"chown", secret}, false},
      // Through a descriptor too, where the run may open the file.
      {{"xattr", readable}, false},
      {{"chown", readable}, false},
      {{"inodeflags", readable}, false},
      {{"stat", secret}, true},
      {{"inotify", dir_.join("config")}, true},
      {{"shm", std::to_string(segment)}, false},
  };
  std::vector<testkit::SandboxAttack> attacks;
  for (const auto& [attack, reached] : cases) attacks.push_back(attack);
  std::vector<std::string> argv = {kHelper};
  const auto args = runtimeForm();
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--", "/usr/bin/python3", "-c", testkit::sandboxAttackScript(attacks)});
  const HelperRun r = runHelper(withoutNamespaces(argv), ws_, SYS_unshare, EPERM);
  ::shmctl(segment, IPC_RMID, nullptr);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto results = testkit::sandboxAttackResults(r.out);
  for (const auto& [attack, reached] : cases) {
    const std::string key = attack.first + " " + attack.second;
    EXPECT_EQ(results.contains(key) && results.at(key), reached) << key << ": " << r.out;
  }
  char attribute[64];
  EXPECT_LT(::getxattr(secret.c_str(), "user.qs-attack", attribute, sizeof attribute), 0);
}

// Without namespaces the helper ends the run with one kill(-1) from a
// Landlock domain of its own: a fork storm (chains that grow back at the
// bottom as their tops die, in groups of their own, deaf to SIGTERM) is
// gone when it returns, whether the command exits or the helper is told to
// stop, and a process of the same user outside the run is spared.
TEST_F(LandlockExec, WithoutNamespacesAForkStormEndsWithTheHelper) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string bystanderToken = "qs-bystander-" + std::to_string(::getpid());
  base::UniqueFd bystanderOut(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t bystander = startHelper(withoutNamespaces({"/bin/sh", "-c", "while :; do sleep 1; done", bystanderToken}),
                                      "/", bystanderOut.get());
  for (const std::string end : {"exit", "stop"}) {
    const std::string token = "qs-helper-storm-" + std::to_string(::getpid()) + "-" + end;
    // Not at the top: without namespaces nothing can be created there.
    const std::string ready = ws_ + "/sub/" + token + ".ready";
    std::vector<std::string> argv = {kHelper};
    const auto args = commandForm({"--workspace-writable"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--");
    // Where the command may execute it.
    const std::string program = ws_ + "/sub/fork_storm";
    std::filesystem::copy_file(QS_FORK_STORM_PATH, program, std::filesystem::copy_options::overwrite_existing);
    const auto storm = testkit::forkStormCommand(program, token, 8, 32, 60, ready, end == "exit" ? "exit" : "stay");
    argv.insert(argv.end(), storm.begin(), storm.end());
    base::UniqueFd out(::open(dir_.join("out-" + token).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const pid_t pid = startHelper(withoutNamespaces(argv), ws_, out.get(), SYS_unshare, EPERM);
    if (end == "stop") {
      ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(60))) << end;
      ::kill(pid, SIGTERM);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << end;
    EXPECT_TRUE(std::filesystem::exists(ready)) << end << ": the storm never filled";
    EXPECT_TRUE(end == "exit" ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                              : WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << end << ": status " << status << " " << testkit::readFile(dir_.join("out-" + token));
    EXPECT_EQ(processesNamed(token), std::vector<pid_t>{}) << end;
    for (pid_t left : processesNamed(token)) ::kill(left, SIGKILL);
  }
  EXPECT_EQ(testkit::processesWithCommandLine(bystanderToken).size(), 1u) << "the user's other process was ended";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// The command attacks the kernel itself in every form (the runtime's, the
// command's with and without network), as root, unprivileged in a user
// namespace and unprivileged without namespaces: a new user namespace
// (whose capabilities reach the kernel's network configuration), io_uring,
// userfaultfd, the host's kernel settings opened for writing and its masked
// state read. Unconfined, root gets through with each.
TEST_F(LandlockExec, TheKernelStaysOutOfReach) {
  const auto attacks = testkit::kernelAttacks();
  const std::string program = testkit::sandboxAttackScript(attacks);
  if (::getuid() == 0) {
    base::ProcessOptions plain;
    plain.argv = {"/usr/bin/python3", "-c", program};
    plain.dir = ws_;
    plain.newSessionKeyring = true;
    auto ran = base::runProcess(testkit::ctx(), plain);
    ASSERT_TRUE(ran);
    const auto results = testkit::sandboxAttackResults(ran->stdoutData);
    for (const auto& [kind, target] : attacks) EXPECT_TRUE(results.at(kind + " " + target)) << "unconfined " << kind;
  }
  for (const UserMode& mode : kUserModes) {
    if (mode.nobody && ::getuid() != 0) continue;
    for (const auto& [form, args] : {std::pair{"runtime", runtimeForm()},
                                     {"command", commandForm({})},
                                     {"command without network", commandForm({"--deny-network"})}}) {
      std::vector<std::string> argv = {kHelper};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.insert(argv.end(), {"--", "/usr/bin/python3", "-c", program});
      // withoutNamespaces hands the fixture to nobody; only the filter
      // refusing unshare takes the namespaces away.
      if (mode.nobody) argv = withoutNamespaces(argv);
      const HelperRun r = mode.namespaces ? runHelper(argv, ws_) : runHelper(argv, ws_, SYS_unshare, EPERM);
      EXPECT_EQ(r.exitCode, 0) << mode.name << ": " << r.err;
      const auto results = testkit::sandboxAttackResults(r.out);
      ASSERT_EQ(results.size(), attacks.size()) << mode.name << ": " << r.out;
      for (const auto& [kind, target] : attacks) {
        EXPECT_FALSE(results.at(kind + " " + target)) << mode.name << ", " << form << ": " << kind << " " << target;
      }
    }
  }
}

// A denied entry that is missing is masked all the same: nothing of its
// name can be made at the top of the workspace, in either form, as root,
// unprivileged in a user namespace and unprivileged without namespaces.
// With namespaces the rest of the top level stays writable; without them
// the top level is closed (the entries are left out by granting the others
// one by one), as the README's table says. The workspace is left without
// the entries afterwards.
TEST_F(LandlockExec, MissingDeniedEntriesAreMaskedToo) {
  std::filesystem::remove(ws_ + "/.git");
  std::filesystem::remove_all(ws_ + "/.talvendo");
  auto attacks = testkit::kPrivateEntryPlants;
  attacks.emplace_back("plant", "build/out");
  attacks.emplace_back("plant", "sub/made");
  const std::string program = testkit::sandboxAttackScript(attacks);
  const std::vector<std::string> deny = {"--deny-entry", ".git", "--deny-entry", ".talvendo"};
  for (const UserMode& mode : kUserModes) {
    if (mode.nobody && ::getuid() != 0) continue;
    for (auto [form, args] :
         {std::pair{"runtime", runtimeForm()}, {"command", commandForm({"--workspace-writable"})}}) {
      const std::string name = mode.name + " " + form;
      args.insert(args.end(), deny.begin(), deny.end());
      std::vector<std::string> argv = {kHelper};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.insert(argv.end(), {"--", "/usr/bin/python3", "-c", program});
      if (mode.nobody) argv = withoutNamespaces(argv);
      const HelperRun r = mode.namespaces ? runHelper(argv, ws_) : runHelper(argv, ws_, SYS_unshare, EPERM);
      EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
      EXPECT_EQ(r.out, std::string("plant .git/config no\nplant .talvendo/x no\nplant build/out ") +
                           (mode.namespaces ? "yes" : "no") + "\nplant sub/made yes\n")
          << name;
      std::filesystem::remove(ws_ + "/sub/made");
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ws_ + "/.git"))) << name;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(ws_ + "/.talvendo"))) << name;
      EXPECT_EQ(std::filesystem::remove_all(ws_ + "/build") > 0, mode.namespaces) << name;
    }
  }
}

// Without a PID namespace the command shares the process space and the uid
// with the helper, and through it with the runner and every other run of
// that user: their resource limits, priority, CPU affinity, scheduling, I/O
// priority and memory stay out of its reach, in every form, while its own
// still change (a shell's ulimit among them). Unconfined, the same program
// reaches the process that started it.
TEST_F(LandlockExec, WithoutNamespacesOtherProcessesStayOutOfReach) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  auto attacks = testkit::processAttacks("parent");
  const auto own = testkit::processAttacks("self");
  attacks.insert(attacks.end(), own.begin(), own.end());
  const std::string program = testkit::sandboxAttackScript(attacks);

  // A shell of the same uid, which stays to wait, is the parent, in a
  // process group of their own.
  const HelperRun plain = runHelper(
      withoutNamespaces({"/usr/bin/setsid", "-w", "/bin/sh", "-c", "/usr/bin/python3 -c \"$0\"; exit $?", program}),
      ws_);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  auto results = testkit::sandboxAttackResults(plain.out);
  for (const auto& [kind, target] : attacks) EXPECT_TRUE(results[kind + " " + target]) << "unconfined " << kind;

  for (const auto& [form, args] : {std::pair{"runtime", runtimeForm()},
                                   {"command", commandForm({})},
                                   {"command without network", commandForm({"--deny-network"})}}) {
    std::vector<std::string> argv = {kHelper};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--", "/usr/bin/python3", "-c", program});
    // The helper and the command alone in the process group.
    argv.insert(argv.begin(), {"/usr/bin/setsid", "-w"});
    const HelperRun r = runHelper(withoutNamespaces(argv), ws_, SYS_unshare, EPERM);
    EXPECT_EQ(r.exitCode, 0) << form << ": " << r.err;
    results = testkit::sandboxAttackResults(r.out);
    ASSERT_EQ(results.size(), attacks.size()) << form << ": " << r.out;
    for (const auto& [kind, target] : attacks) {
      EXPECT_EQ(results.at(kind + " " + target), target == "self") << form << ": " << kind << " " << target;
    }
  }
  std::vector<std::string> argv = {kHelper};
  const auto args = commandForm({});
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--", "/bin/sh", "-c", "ulimit -S -n 64 && ulimit -S -n"});
  const HelperRun shell = runHelper(withoutNamespaces(argv), ws_, SYS_unshare, EPERM);
  EXPECT_EQ(shell.exitCode, 0) << shell.err;
  EXPECT_EQ(shell.out, "64\n");
}

// The filter on other processes leaves the calls runtimes make on
// themselves at start (limits, affinity and priority read, their own
// process's set): common tools and runtimes keep working without
// namespaces, threads and child processes included.
TEST_F(LandlockExec, WithoutNamespacesCommonRuntimesStillRun) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string out;
  };
  std::vector<Case> cases = {
      {"nproc", {"/bin/sh", "-c", "test \"$(nproc)\" -ge 1 && echo ok"}, "ok\n"},
      {"shell limits and nice", {"/bin/sh", "-c", "ulimit -S -c 0 && nice -n 5 true && echo ok"}, "ok\n"},
      {"python threads and processes",
       {"/usr/bin/python3", "-c",
        "import concurrent.futures as f, os, subprocess, sys\n"
        "os.sched_setaffinity(0, os.sched_getaffinity(0))\n"
        "with f.ThreadPoolExecutor(4) as t: assert sum(t.map(abs, range(8))) == 28\n"
        "print(subprocess.run([sys.executable, '-c', 'print(28)'], capture_output=True).stdout.decode(), end='')"},
       "28\n"},
      {"make -j", {"/usr/bin/make", "-s", "-j4", "-f", "Makefile"}, "a\nb\n"},
  };
  if (std::filesystem::exists("/usr/bin/node")) {
    cases.push_back({"node workers",
                     {"/usr/bin/node", "-e",
                      "const {Worker} = require('worker_threads');"
                      "new Worker('require(\"worker_threads\").parentPort.postMessage(7)', {eval: true})"
                      ".on('message', (m) => console.log(m));"},
                     "7\n"});
  }
  testkit::writeFile(ws_ + "/sub/Makefile", "all: a b\na:\n\t@echo a\nb: a\n\t@echo b\n");
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kHelper, "--workspace", ws_,      "--working-directory",
                                     "sub",   "--scratch",   scratch_, "--"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const HelperRun r = runHelper(withoutNamespaces(argv), ws_, SYS_unshare, EPERM);
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Root's command keeps no capability, not even to regain one by executing.
TEST_F(LandlockExec, CommandHasNoCapabilities) {
  for (const auto& args : {runtimeForm(), commandForm({})}) {
    const HelperRun r = helper(args, "/usr/sbin/capsh --print");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Current: =\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bounding set =\n"), std::string::npos) << r.out;
  }
}

TEST_F(LandlockExec, UnsetVariablesNeverReachTheCommand) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
  const HelperRun r = helper(commandForm({"--unset-env", "DBUS_SESSION_BUS_ADDRESS"}), "env");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos) << r.out;
}

TEST_F(LandlockExec, UsageErrorsAreOneLineAndRunNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string marker = dir_.join("scratch/ran");
  const std::vector<Case> cases = {
      {{"--scratch", scratch_}, "quarnel-landlock-exec: missing --workspace\n"},
      {{"--workspace", "ws", "--scratch", scratch_}, "quarnel-landlock-exec: --workspace must be an absolute path\n"},
      {{"--workspace", ws_, "--workspace", ws_, "--scratch", scratch_},
       "quarnel-landlock-exec: --workspace given twice\n"},
      {{"--workspace", ws_, "--scratch", scratch_, "--network"},
       "quarnel-landlock-exec: unknown option \"--network\"\n"},
      {{"--workspace", ws_, "--scratch", scratch_, "--deny-entry", "a/b"},
       "quarnel-landlock-exec: --deny-entry must name one entry of the workspace\n"},
      {{"--workspace", ws_, "--scratch", scratch_, "--working-directory", "../other"},
       "quarnel-landlock-exec: --working-directory must stay inside the workspace\n"},
      {{"--workspace", ws_, "--scratch", dir_.join("missing")},
       "quarnel-landlock-exec: confine: open " + dir_.join("missing") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    const HelperRun r = helper(c.args, "touch " + marker);
    EXPECT_EQ(r.exitCode, 125) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));

  base::ProcessOptions missing;
  missing.argv = {kHelper, "--workspace", ws_, "--scratch", scratch_, "--", "no-such-program-here"};
  auto ran = base::runProcess(testkit::ctx(), missing);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exitCode, 127);
  EXPECT_EQ(ran->stderrData, "quarnel-landlock-exec: no-such-program-here: no such file or directory\n");
}

// A kernel without Landlock, as seen through a seccomp filter that answers
// ENOSYS to landlock_create_ruleset.
TEST_F(LandlockExec, WithoutLandlockTheCommandIsRefused) {
  const std::string marker = dir_.join("scratch/ran");
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], 2);
    if (!testkit::refuseSystemCall(SYS_landlock_create_ruleset, ENOSYS)) ::_exit(99);
    const std::string script = "touch " + marker;
    ::execl(kHelper.c_str(), kHelper.c_str(), "--workspace", ws_.c_str(), "--scratch", scratch_.c_str(), "--",
            "/bin/sh", "-c", script.c_str(), nullptr);
    ::_exit(98);
  }
  ::close(err[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 125);
  EXPECT_EQ(said,
            "quarnel-landlock-exec: Landlock (ABI 3 or later) is unavailable on this kernel; the command is not run "
            "unconfined\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
