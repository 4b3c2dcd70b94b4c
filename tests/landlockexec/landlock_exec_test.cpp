// The real quarnel-landlock-exec confining real shells: what the command can
// reach in both forms, the denied workspace entries, the network switch,
// the exit status, and the refusals that never run the command.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "testkit/testkit.h"

namespace {

const std::string kHelper = QS_LANDLOCK_EXEC_PATH;

struct HelperRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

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

  testkit::TempDir dir_;
  std::string ws_ = dir_.join("ws");
  std::string scratch_ = dir_.join("scratch");
};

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
              });
  std::error_code ignored;
  EXPECT_FALSE(std::filesystem::remove(probe, ignored)) << "the command wrote " << probe;
}

TEST_F(LandlockExec, ControlRootIsListedButNothingIsMadeThere) {
  auto args = runtimeForm();
  args.insert(args.end(), {"--control-root", dir_.join("control")});
  testkit::writeFile(dir_.join("control/other.sock"), "");
  expectReach([&](const std::string& s) { return helper(args, s); }, dir_.str(),
              {
                  {"list", "ls $D/control", true},
                  {"create", "touch $D/control/mine.sock", false},
                  {"remove", "rm $D/control/other.sock", false},
              });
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
  args.insert(args.end(), {"--control-root", dir_.join("control")});
  const HelperRun r = helper(args, "curl -s -m 10 --unix-socket " + path + " http://runner/ping; true");
  server.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(received.starts_with("GET /ping HTTP/1.1\r\n")) << received << r.err;
}

TEST_F(LandlockExec, DeniedEntriesStayOutOfReach) {
  const auto args = commandForm({"--workspace-writable", "--deny-entry", ".git", "--deny-entry", ".talvendo"});
  expectReach([&](const std::string& s) { return helper(args, s); }, dir_.str(),
              {
                  {"read a file", "cat file.txt", true},
                  {"write a file", "echo y >> file.txt", true},
                  {"write beneath a directory", "echo y > sub/new && mkdir sub/d && rm sub/new", true},
                  {"list the root", "ls -a . | grep -qx file.txt", true},
                  {"read .git", "cat .git", false},
                  {"write .git", "echo 'gitdir: /x' > .git", false},
                  {"remove .git", "rm -f .git && test ! -e .git", false},
                  {"rename .git", "mv .git moved", false},
                  {"read .talvendo", "cat .talvendo/secret", false},
                  {"write .talvendo", "echo x > .talvendo/new", false},
                  // The documented limit of granting entry by entry.
                  {"create at the top level", "echo z > top-new", false},
              });
  EXPECT_EQ(testkit::readFile(ws_ + "/.git"), "gitdir: /elsewhere\n");
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/.talvendo/new"));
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
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    ::dup2(err[1], 2);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(99);
    }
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
