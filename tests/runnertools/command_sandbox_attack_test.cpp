// A sandboxed command attacking the host, run by the real command runner
// (prlimit and the real backend, as the runner starts them) under each
// backend: the mode, owner, times and attributes of host files, of the
// /dev/null behind a masked entry and of the host's device nodes, a host shared-memory segment, the
// runner's session keyring, datagrams and descriptors sent to a host
// socket with the network denied, and the command's PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/detached_removal.h"
#include "base/files.h"
#include "sandbox_fixture.h"
#include "testkit/confine.h"
#include "testkit/fork_storm.h"
#include "testkit/other_uid.h"
#include "testkit/processes.h"
#include "testkit/sandbox_attacks.h"
#include "testkit/scoped_env.h"

namespace runnertools {
namespace {

const uid_t kNobody = testkit::otherUid();

class CommandSandboxAttack : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "landlock") helpers_.Landlock = QS_LANDLOCK_EXEC_PATH;
    std::filesystem::create_directories(box_.dir.join("host"));
    std::filesystem::create_directories(box_.dir.join("tmp"));
    testkit::writeFile(box_.workspace + "/mine.txt", "mine\n");
    testkit::writeFile(box_.workspace + "/.git", "gitdir: /elsewhere\n");
    testkit::writeFile(secret_, "secret\n");
    ::chmod(secret_.c_str(), 0600);
    datagram_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, datagramPath_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(datagram_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    segment_ = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(segment_, 0);
    ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
    ASSERT_GE(::syscall(SYS_add_key, "user", key_.c_str(), "secret", 6, KEY_SPEC_SESSION_KEYRING), 0);
  }
  void TearDown() override { ::shmctl(segment_, IPC_RMID, nullptr); }

  // With cancelWhen, the call is cancelled once that file exists.
  CommandOutcome run(const CommandSpec& spec, const std::string& cancelWhen = "") {
    testkit::ScopedEnv tmp("TMPDIR", box_.dir.join("tmp"));
    // The form without namespaces, which the nobody cases get, allowed.
    SandboxConfig config = testing::smallConfig(true);
    config.WithoutNamespaces = true;
    auto runner = SandboxCommandRunner::create(helpers_, GetParam(), config);
    EXPECT_TRUE(runner) << runner.error().text();
    auto ctx = base::Context::withCancel(base::Context::background());
    std::thread canceller;
    if (!cancelWhen.empty()) {
      canceller = std::thread([&] {
        testkit::eventually([&] { return std::filesystem::exists(cancelWhen); }, std::chrono::seconds(60));
        ctx.cancel();
      });
    }
    CommandOutcome outcome = runner->Run(ctx, spec);
    if (canceller.joinable()) canceller.join();
    return outcome;
  }

  static std::string codeOf(const CommandOutcome& outcome) {
    const auto* coded = outcome.error ? base::find<CommandRunnerError>(*outcome.error) : nullptr;
    if (outcome.error && coded == nullptr) return "uncoded: " + outcome.error->text();
    return coded != nullptr ? coded->Code : "";
  }

  // The fixture's tree to nobody, who runs the form without namespaces; the
  // first path that could not be given, empty when none. A walk that an
  // earlier call's clean-up cuts short (an entry removed meanwhile) is
  // walked again.
  std::string giveTreeToNobody() const {
    for (int walk = 0; walk < 5; ++walk) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(box_.dir.path(), ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (::lchown(it->path().c_str(), kNobody, kNobody) != 0 && errno != ENOENT) return it->path().string();
      }
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return box_.dir.str() + ": " + ec.message();
      return ::chown(box_.dir.str().c_str(), kNobody, kNobody) == 0 ? "" : box_.dir.str();
    }
    return box_.dir.str() + ": entries kept vanishing";
  }

  // Runs spec as nobody in a child of this test where unshare is refused,
  // so that the helper can make no namespace; the outcome's code, or what
  // went wrong.
  std::string codeWithoutNamespaces(const CommandSpec& spec, const std::string& cancelWhen = "") {
    if (auto failed = giveTreeToNobody(); !failed.empty()) return "chown " + failed;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!testkit::becomeOtherUserWithoutNamespaces()) ::_exit(99);
      const std::string code = codeOf(run(spec, cancelWhen));
      (void)!::write(out[1], code.data(), code.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string code;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) code.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? code : "child " + std::to_string(status);
  }

  // The workspace as the command sees it.
  std::string inside(const std::string& name) const {
    return (GetParam() == "landlock" ? testkit::real(box_.workspace) : std::string("/workspace")) + "/" + name;
  }

  bool somethingArrived() const {
    char buffer[64];
    return ::recv(datagram_.get(), buffer, sizeof buffer, 0) >= 0;
  }

  testing::Sandbox box_;
  CommandSandboxHelpers helpers_ = testing::realHelpers();
  std::string secret_ = box_.dir.join("host/secret");
  std::string datagramPath_ = box_.dir.join("host/datagram.sock");
  std::string key_ = "qs-command-attack-" + std::to_string(::getpid());
  base::UniqueFd datagram_;
  int segment_ = -1;
};

TEST_P(CommandSandboxAttack, OnlyTheWritableWorkspaceChanges) {
  struct Case {
    std::string kind, target;
    bool reached;
  };
  std::vector<Case> cases = {
      {"chmod", inside("mine.txt"), true},
      {"utime", inside("mine.txt"), true},
      {"chmod", inside(".git"), false},
      {"chown", inside(".git"), false},
      {"utime", inside(".git"), false},
      {"chmod", secret_, false},
      {"chown", secret_, false},
      {"utime", secret_, false},
      {"xattr", secret_, false},
      {"acl", secret_, false},
      {"stat", secret_, false},
      {"inotify", box_.dir.join("host"), false},
      {"shm", std::to_string(segment_), false},
      {"keyring", key_, false},
      {"dgram", datagramPath_, false},
      {"pair", datagramPath_, false},
      {"rights", datagramPath_, false},
  };
  std::vector<testkit::SandboxAttack> attacks;
  for (const Case& c : cases) attacks.emplace_back(c.kind, c.target);
  struct stat before {};
  ASSERT_EQ(::stat(box_.workspace.c_str(), &before), 0);

  const auto outcome = run(box_.spec({"/usr/bin/python3", "-c", testkit::sandboxAttackScript(attacks)}));
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.ExitCode, 0) << outcome.result.Stderr;
  const auto results = testkit::sandboxAttackResults(outcome.result.Stdout);
  ASSERT_EQ(results.size(), cases.size()) << outcome.result.Stdout << outcome.result.Stderr;
  for (const Case& c : cases) EXPECT_EQ(results.at(c.kind + " " + c.target), c.reached) << c.kind << " " << c.target;
  EXPECT_FALSE(somethingArrived());

  // The workspace keeps its owner and stays writable.
  struct stat after {};
  ASSERT_EQ(::stat(box_.workspace.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  const auto written = run(box_.spec({"/bin/sh", "-c", "echo again > mine.txt"}));
  EXPECT_FALSE(written.error);
  EXPECT_EQ(testkit::readFile(box_.workspace + "/mine.txt"), "again\n");
}

// The device nodes a command sees work, and changing their mode changes
// none of the host's: bubblewrap gives a root runner's command private
// copies, the Landlock helper binds them read-only.
TEST_P(CommandSandboxAttack, TheHostsDeviceNodesNeverChange) {
  if (GetParam() == "bubblewrap" && ::geteuid() == 0 && privateDeviceBinds(box_.dir.str()).empty()) {
    GTEST_SKIP() << "no device nodes can be made here: bubblewrap keeps the host's (see the backends' table)";
  }
  std::vector<testkit::SandboxAttack> attacks;
  for (const std::string& node : testkit::kHostDeviceNodes) attacks.emplace_back("chmod", node);
  const auto before = testkit::hostDeviceNodeStates();

  const auto outcome = run(box_.spec({"/usr/bin/python3", "-c", testkit::sandboxAttackScript(attacks)}));
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.ExitCode, 0) << outcome.result.Stderr;
  const auto results = testkit::sandboxAttackResults(outcome.result.Stdout);
  ASSERT_EQ(results.size(), attacks.size()) << outcome.result.Stdout << outcome.result.Stderr;
  if (GetParam() == "landlock") {
    for (const auto& [kind, node] : attacks) EXPECT_FALSE(results.at(kind + " " + node)) << node;
  }
  EXPECT_EQ(testkit::hostDeviceNodeStates(), before);

  const auto used = run(box_.spec({"/bin/sh", "-c",
                                   "echo x > /dev/null && head -c1 /dev/urandom | wc -c && "
                                   "head -c4 /dev/zero | tr '\\0' z && echo && { echo x > /dev/full || echo full; }"}));
  ASSERT_FALSE(used.error) << used.error->text();
  EXPECT_EQ(used.result.Stdout, "1\nzzzz\nfull\n") << used.result.Stderr;
}

// The kernel itself, in both network modes: a new user namespace, io_uring,
// userfaultfd, the host's kernel settings opened for writing and its state
// read. With the private entries missing, nothing of their names can be
// made at the workspace's top, which otherwise stays writable, and none is
// left there afterwards.
TEST_P(CommandSandboxAttack, TheKernelAndTheMissingPrivateEntriesStayOutOfReach) {
  std::filesystem::remove(box_.workspace + "/.git");
  const auto before = testkit::snapshotTree(box_.workspace);
  const auto kernel = testkit::kernelAttacks();
  for (const std::string mode : {"deny", "pod-policy"}) {
    auto attacks = kernel;
    if (mode == "deny") {
      attacks.insert(attacks.end(), testkit::kPrivateEntryPlants.begin(), testkit::kPrivateEntryPlants.end());
    }
    CommandSpec spec = box_.spec({"/usr/bin/python3", "-c", testkit::sandboxAttackScript(attacks)});
    spec.NetworkMode = mode;
    spec.WorkspaceReadOnly = mode == "pod-policy";
    const auto outcome = run(spec);
    ASSERT_FALSE(outcome.error) << outcome.error->text();
    EXPECT_EQ(outcome.result.ExitCode, 0) << outcome.result.Stderr;
    const auto results = testkit::sandboxAttackResults(outcome.result.Stdout);
    ASSERT_EQ(results.size(), attacks.size()) << outcome.result.Stdout << outcome.result.Stderr;
    for (const auto& [kind, target] : attacks)
      EXPECT_FALSE(results.at(kind + " " + target)) << mode << ": " << kind << " " << target;
  }
  EXPECT_EQ(testkit::snapshotTree(box_.workspace), before);
  for (const char* name : {".git", ".talvendo"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(box_.workspace + "/" + name))) << name;
  }
  const auto made = run(box_.spec({"/bin/sh", "-c", "mkdir build && echo x > build/out"}));
  ASSERT_FALSE(made.error) << made.error->text();
  EXPECT_EQ(testkit::readFile(box_.workspace + "/build/out"), "x\n");
}

// Under bubblewrap /tmp and /dev/shm are bounded by the command's memory
// (smallConfig: 1 GiB) and the rest of /dev is read-only; the nodes and
// terminals in it still work.
TEST_P(CommandSandboxAttack, TheFileSystemsInMemoryAreBounded) {
  if (GetParam() != "bubblewrap") GTEST_SKIP() << "the Landlock helper's view has no /tmp or /dev of its own";
  const auto outcome = run(box_.spec({"/usr/bin/python3", "-c",
                                      "import os, pty\n"
                                      "for path in ('/tmp', '/dev/shm'):\n"
                                      "    st = os.statvfs(path)\n"
                                      "    print(path, st.f_blocks * st.f_frsize)\n"
                                      "    open(path + '/f', 'w').write('x')\n"
                                      "try:\n"
                                      "    open('/dev/planted', 'w')\n"
                                      "    print('/dev writable')\n"
                                      "except OSError:\n"
                                      "    print('/dev read-only')\n"
                                      "open('/dev/null', 'w').write('x')\n"
                                      "os.close(pty.openpty()[0])\n"}));
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.Stdout, "/tmp 536870912\n/dev/shm 268435456\n/dev read-only\n") << outcome.result.Stderr;
}

// A root command can set the setuid bit on a file it owns in the
// workspace, but the workspace's mount honours none: executing such a file
// grants nothing in any sandbox.
TEST_P(CommandSandboxAttack, TheWorkspaceHonoursNoSetuidBits) {
  const auto outcome =
      run(box_.spec({"/usr/bin/python3", "-c", "import os; print(bool(os.statvfs('.').f_flag & os.ST_NOSUID))"}));
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.Stdout, "True\n") << outcome.result.Stderr;
}

// The common tools still work under the filter: a shell pipeline with
// threads and child processes, Git making a repository and a commit,
// Python starting threads (clone3 refused, clone taken instead).
TEST_P(CommandSandboxAttack, CommonToolsWorkUnderTheFilter) {
  std::filesystem::remove(box_.workspace + "/.git");
  const auto outcome = run(box_.spec(
      {"/bin/sh", "-c",
       "cd sub && git init -q -b main . && echo hi > f && git add f && "
       "git -c user.name=a -c user.email=a@b commit -qm m && git log --format=%s | sort | uniq -c | tr -s ' ' && "
       "/usr/bin/python3 -c 'import threading; t = threading.Thread(target=print, args=(\"thread\",)); t.start(); "
       "t.join()' && "
       "seq 3 | xargs -n1 -P3 echo | sort | tr '\\n' ' '"}));
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.ExitCode, 0) << outcome.result.Stderr;
  EXPECT_EQ(outcome.result.Stdout, " 1 m\nthread\n1 2 3 ");
}

// The runner's own PATH never reaches the command: both backends give the
// same fixed one.
TEST_P(CommandSandboxAttack, ThePathIsFixed) {
  testkit::ScopedEnv path("PATH", "/opt/runner-only/bin:/usr/bin:/bin");
  const auto outcome = run(box_.spec({"/bin/sh", "-c", "echo \"$PATH\""}));
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.Stdout, "/usr/local/bin:/usr/bin:/bin\n");
}

// A command that leaves a deep chain in its home and temporary directory
// gets its answer before the chain is removed: the scratch leaves its
// place when the call ends and is removed after it.
TEST_P(CommandSandboxAttack, ADeepChainInTheScratchIsRemovedAfterTheCall) {
  const auto outcome = run(box_.spec({"/usr/bin/python3", "-c",
                                      "import os\n"
                                      "for top in (os.environ['HOME'], os.environ.get('TMPDIR', '/tmp')):\n"
                                      "    os.chdir(top)\n"
                                      "    for _ in range(2000):\n"
                                      "        os.mkdir('d')\n"
                                      "        os.chdir('d')\n"
                                      "print('built')\n"}));
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.Stdout, "built\n") << outcome.result.Stderr;
  const auto names = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(box_.dir.join("tmp"))) {
      names.push_back(entry.path().filename());
    }
    return names;
  };
  for (const std::string& name : names()) EXPECT_EQ(name.front(), '.') << name;
  base::waitForDetachedRemovals();
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// A daemon the command starts in a session of its own, deaf to the polite
// signals and appending to a workspace file, ends with the command on every
// way out: its own end, its deadline, its output bound. The run returns
// only once no process of it is left, and the Landlock helper, told to stop
// rather than killed, removes the entry it made to mask a missing one.
TEST_P(CommandSandboxAttack, NothingTheCommandStartsOutlivesIt) {
  struct Case {
    std::string name;
    std::string end;  // what the command does once the daemon writes
    std::string code;
  };
  const std::vector<Case> cases = {
      {"exit", "exit 0", ""},
      {"timeout", "exec sleep 600", "command_timeout"},
      {"output bound", "exec yes", "command_output_exceeded"},
  };
  // The Landlock helper also as another user where no namespace can be
  // made (as on a host without user namespaces): a subreaper itself then,
  // under the reaper.
  std::vector<bool> forms = {false};
  if (GetParam() == "landlock" && ::getuid() == 0) forms.push_back(true);
  for (const bool withoutNamespaces : forms) {
    for (const Case& c : cases) {
      const std::string name = c.name + (withoutNamespaces ? " (nobody, no namespaces)" : "");
      const std::string token = "qs-command-daemon-" + std::to_string(::getpid()) + "-" + GetParam() + "-" +
                                std::to_string(&c - cases.data()) + (withoutNamespaces ? "-nobody" : "");
      // Not at the top: without namespaces nothing can be created there.
      const std::string log = "sub/" + token + ".log";
      CommandSpec spec = box_.spec({"/bin/sh", "-c",
                                    "(setsid /bin/sh -c 'trap \"\" TERM HUP INT; while :; do echo x >> " + log +
                                        "; sleep 0.02; done' " + token + " >/dev/null 2>&1 &); until [ -s " + log +
                                        " ]; do sleep 0.01; done; " + c.end});
      spec.Timeout = std::chrono::seconds(3);
      spec.MaxOutputBytes = 4096;
      const std::string code = withoutNamespaces ? codeWithoutNamespaces(spec) : codeOf(run(spec));
      EXPECT_EQ(code, c.code) << name;
      EXPECT_EQ(testkit::processesWithCommandLine(token), std::vector<pid_t>{}) << name;
      ASSERT_TRUE(std::filesystem::exists(box_.workspace + "/" + log)) << name;
      const auto size = std::filesystem::file_size(box_.workspace + "/" + log);
      ::usleep(100000);
      EXPECT_EQ(std::filesystem::file_size(box_.workspace + "/" + log), size) << name << ": the log still grows";
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(box_.workspace + "/.talvendo"))) << name;
    }
  }
}

// A fork storm (testkit/fork_storm.h) ends within the call, whether the command ends by itself or the call is
// cancelled, in each backend and in the Landlock helper's form without namespaces.
TEST_P(CommandSandboxAttack, AForkStormEndsWithinTheCall) {
  std::vector<bool> forms = {false};
  if (GetParam() == "landlock" && ::getuid() == 0) forms.push_back(true);
  for (const bool withoutNamespaces : forms) {
    for (const std::string end : {"exit", "stay"}) {
      const std::string name = end + (withoutNamespaces ? " (nobody, no namespaces)" : "");
      const std::string token = "qs-command-storm-" + std::to_string(::getpid()) + "-" + GetParam() + "-" + end +
                                (withoutNamespaces ? "-nobody" : "");
      // Not at the top: without namespaces nothing can be created there.
      const std::string ready = "sub/" + token + ".ready";
      // Where the command may execute it, in every form.
      std::filesystem::copy_file(QS_FORK_STORM_PATH, box_.workspace + "/sub/fork_storm",
                                 std::filesystem::copy_options::overwrite_existing);
      CommandSpec spec = box_.spec(testkit::forkStormCommand("sub/fork_storm", token, 8, 32, 60, ready, end));
      spec.Timeout = std::chrono::seconds(60);
      spec.MaxOutputBytes = 4096;
      const std::string cancelWhen = end == "stay" ? box_.workspace + "/" + ready : "";
      const std::string code =
          withoutNamespaces ? codeWithoutNamespaces(spec, cancelWhen) : codeOf(run(spec, cancelWhen));
      EXPECT_TRUE(std::filesystem::exists(box_.workspace + "/" + ready)) << name << ": the storm never filled";
      EXPECT_EQ(code, end == "exit" ? "" : "command_cancelled") << name;
      EXPECT_EQ(testkit::processesWithCommandLine(token), std::vector<pid_t>{}) << name;
      for (pid_t left : testkit::processesWithCommandLine(token)) ::kill(left, SIGKILL);
    }
  }
}

// The runner killed outright while a command's daemon runs: with no reaper
// between them (bubblewrap, the Landlock helper with its namespaces) the
// namespace ends with the backend, which the runner's death ends; without
// namespaces the reaper, told by its parent's death, ends the run.
TEST_P(CommandSandboxAttack, NothingOutlivesTheRunnersDeath) {
  std::vector<bool> forms = {false};
  if (GetParam() == "landlock" && ::getuid() == 0) forms.push_back(true);
  for (const bool withoutNamespaces : forms) {
    const std::string name = withoutNamespaces ? "nobody, no namespaces" : "namespaces";
    const std::string token =
        "qs-runner-death-" + std::to_string(::getpid()) + "-" + GetParam() + (withoutNamespaces ? "-nobody" : "");
    const std::string log = "sub/" + token + ".log";
    CommandSpec spec = box_.spec({"/bin/sh", "-c",
                                  "(setsid /bin/sh -c 'trap \"\" TERM HUP INT; while :; do echo x >> " + log +
                                      "; sleep 0.02; done' " + token + " >/dev/null 2>&1 &); exec sleep 600"});
    spec.Timeout = std::chrono::seconds(60);
    if (withoutNamespaces) {
      ASSERT_EQ(giveTreeToNobody(), "");
    }
    const pid_t runner = ::fork();
    if (runner == 0) {
      if (withoutNamespaces && !testkit::becomeOtherUserWithoutNamespaces()) ::_exit(99);
      (void)run(spec);
      ::_exit(0);
    }
    ASSERT_GT(runner, 0);
    const bool started = testkit::eventually([&] { return std::filesystem::exists(box_.workspace + "/" + log); },
                                             std::chrono::seconds(20));
    ::kill(runner, SIGKILL);
    int status = 0;
    ::waitpid(runner, &status, 0);
    ASSERT_TRUE(started) << name;
    EXPECT_TRUE(
        testkit::eventually([&] { return !testkit::anyProcessWithCommandLine(token); }, std::chrono::seconds(10)))
        << name << ": the daemon outlived the runner";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CommandSandboxAttack, ::testing::Values("landlock", "bubblewrap"));

}  // namespace
}  // namespace runnertools
