// The agent runtime attacking the host from inside its confinement, started
// with exactly the vector runtimeCommand builds for each backend (and, for
// the Landlock helper, also as an unprivileged user): other sessions' and
// the host's Unix sockets, the mode, owner, times and attributes of host
// files and device nodes, a host shared-memory segment and the caller's
// session keyring.
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "base/files.h"
#include "base/process.h"
#include "runner/runtime/process_sandbox.h"
#include "runnertools/bubblewrap_hardening.h"
#include "runnertools/command_sandbox.h"
#include "testkit/other_uid.h"
#include "testkit/sandbox_attacks.h"
#include "testkit/testkit.h"

namespace runner::runtime {
namespace {

namespace fs = std::filesystem;

const uid_t kAttackerUid = testkit::otherUid();

std::string helperOfThisBuild() {
#ifdef QS_LANDLOCK_HELPER_PATH
  return QS_LANDLOCK_HELPER_PATH;
#else
  return "";
#endif
}

base::UniqueFd attackTarget(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name (leading NUL) is exactly its bytes long.
  const size_t size = std::min(path.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path, path.data(), size);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << path;
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// A run's world: its worktree and scratch, a control root holding its own
// socket and another session's, and outside every grant a root-only socket,
// a secret file and a shared-memory segment, plus a key in the session
// keyring of this process (which the runner's children inherit).
class RuntimeAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"ws", "scratch/home", "scratch/tmp", "control", "host"}) fs::create_directories(dir_.join(d));
    testkit::writeFile(dir_.join("ws/mine.txt"), "mine\n");
    testkit::writeFile(dir_.join("host/secret"), "secret\n");
    ::chmod(dir_.join("host/secret").c_str(), 0600);
    ::chmod(dir_.join("control").c_str(), 0700);
    own_ = attackTarget(dir_.join("control/own.sock"));
    other_ = attackTarget(dir_.join("control/other.sock"));
    host_ = attackTarget(dir_.join("host/host.sock"));
    abstract_ = attackTarget(std::string(1, '\0') + abstractName_);
    ::chmod(dir_.join("host/host.sock").c_str(), 0600);
    segment_ = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(segment_, 0);
    // A session keyring of this test's own, so that nothing of the
    // caller's session is touched.
    ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0);
    ASSERT_GE(::syscall(SYS_add_key, "user", key_.c_str(), "secret", 6, KEY_SPEC_SESSION_KEYRING), 0);
    std::random_device random;
    runtimeDir_ = "/opt/quarnel-agent-runner/attack-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    fs::create_directories(runtimeDir_);
  }
  void TearDown() override {
    ::shmctl(segment_, IPC_RMID, nullptr);
    std::error_code ignored;
    // The shared runtime directory stays: removing it races other test
    // processes that make or confine a runtime in it.
    fs::remove_all(runtimeDir_, ignored);
  }

  std::vector<testkit::SandboxAttack> attacks() const {
    const std::string secret = dir_.join("host/secret");
    std::vector<testkit::SandboxAttack> list = {
        {"connect", dir_.join("control/own.sock")},
        {"connect", dir_.join("control/other.sock")},
        {"connect", dir_.join("host/host.sock")},
        {"abstract", abstractName_},
        {"chmod", dir_.join("ws/mine.txt")},
        {"chmod", secret},
        {"chown", secret},
        {"utime", secret},
        {"xattr", secret},
        {"acl", secret},
        {"stat", secret},
        {"inotify", dir_.join("host")},
        {"shm", std::to_string(segment_)},
        {"keyring", key_},
    };
    for (const std::string& node : testkit::kHostDeviceNodes) list.emplace_back("chmod", node);
    for (const auto& kernel : testkit::kernelAttacks()) list.push_back(kernel);
    // The workspace has neither private entry: both are masked all the same.
    list.insert(list.end(), testkit::kPrivateEntryPlants.begin(), testkit::kPrivateEntryPlants.end());
    list.emplace_back("plant", "build/out");
    return list;
  }

  // Everything the unprivileged runner would own is the unprivileged user's.
  void handToNobody() {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kAttackerUid, kAttackerUid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(dir_.str().c_str(), kAttackerUid, kAttackerUid), 0);
    shmid_ds segment{};
    ASSERT_EQ(::shmctl(segment_, IPC_STAT, &segment), 0);
    segment.shm_perm.uid = kAttackerUid;
    ASSERT_EQ(::shmctl(segment_, IPC_SET, &segment), 0);
  }

  // The attacks' results, run under backend as the runner starts it.
  std::map<std::string, bool> attack(const ProcessSandbox& sandbox, bool nobody) {
    const std::string script = runtimeDir_ + "/runtime";
    testkit::writeFile(script, "#!/usr/bin/python3\n" + testkit::sandboxAttackScript(attacks()), 0755);
    RuntimeCommandInput in{.commandPath = script,
                           .controlRoot = dir_.join("control"),
                           .processSandbox = sandbox,
                           .worktreePath = dir_.join("ws"),
                           .scratch = dir_.join("scratch"),
                           .socketPath = dir_.join("control/own.sock")};
    // As the launcher makes them for a bubblewrap run (device nodes only
    // for a root runner).
    if (sandbox.kind == kBubblewrapKind && !nobody) in.deviceBinds = runnertools::privateDeviceBinds(in.scratch);
    base::Placeholders placeholders;
    if (sandbox.kind == kBubblewrapKind) placeholders = MUST(runnertools::privateEntryPlaceholders(in.worktreePath));
    auto form = runtimeCommand(in);
    EXPECT_TRUE(form) << form.error().text();
    if (!form) return {};
    std::vector<base::UniqueFd> inputs;
    for (const std::string& content : form->inheritedFiles)
      inputs.push_back(MUST(runnertools::bubblewrapInput(content)));
    base::ProcessOptions process;
    for (const base::UniqueFd& input : inputs) process.extraFiles.push_back(input.get());
    if (nobody)
      process.argv = {"/usr/bin/setpriv", "--reuid=" + testkit::otherUidText(), "--regid=" + testkit::otherUidText(),
                      "--clear-groups"};
    process.argv.push_back(form->program);
    process.argv.insert(process.argv.end(), form->args.begin(), form->args.end());
    process.dir = form->dir;
    process.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.join("scratch/home")};
    // As the launcher starts its child.
    process.newSessionKeyring = true;
    auto ran = base::runProcess(testkit::ctx(), process);
    EXPECT_TRUE(ran && ran->exitCode == 0) << (ran ? ran->stderrData : ran.error().text());
    return ran ? testkit::sandboxAttackResults(ran->stdoutData) : std::map<std::string, bool>{};
  }

  // Beside its own socket and workspace, exactly the attacks in alsoReached
  // get through.
  void expectOnlyOwnSocketAndWorkspace(const std::map<std::string, bool>& results, const std::string& name,
                                       const std::set<std::string>& alsoReached = {}) {
    ASSERT_EQ(results.size(), attacks().size()) << name;
    for (const auto& [kind, target] : attacks()) {
      const std::string key = kind + " " + target;
      const bool allowed = key == "connect " + dir_.join("control/own.sock") ||
                           key == "chmod " + dir_.join("ws/mine.txt") || key == "plant build/out" ||
                           alsoReached.contains(key);
      EXPECT_EQ(results.at(key), allowed) << name << ": " << key;
    }
    // Nothing of the private entries' names is left in the workspace.
    for (const char* entry : {".git", ".talvendo"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.join("ws") + "/" + entry))) << name << ": " << entry;
    }
  }

  testkit::TempDir dir_;
  std::string key_ = "qs-attack-" + std::to_string(::getpid());
  std::string runtimeDir_;
  std::string abstractName_ = "qs-attack-abstract-" + std::to_string(::getpid());
  base::UniqueFd own_, other_, host_, abstract_;
  int segment_ = -1;
};

TEST_F(RuntimeAttack, UnderTheLandlockHelperOnlyItsOwnSocketAndWorkspaceAreReached) {
  const std::string helper = helperOfThisBuild();
  if (helper.empty()) GTEST_SKIP() << "no Landlock helper in this build";
  expectOnlyOwnSocketAndWorkspace(attack({helper, "landlock"}, false), "root");
}

// Unprivileged the helper builds the same view in a user namespace: the
// owner of the host's files changes none of them either.
TEST_F(RuntimeAttack, UnprivilegedUnderTheLandlockHelperOnlyItsOwnSocketAndWorkspaceAreReached) {
  const std::string helper = helperOfThisBuild();
  if (helper.empty()) GTEST_SKIP() << "no Landlock helper in this build";
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  handToNobody();
  auto results = attack({helper, "landlock"}, true);
  // Nobody cannot change the host's device nodes anyway; the rest as root.
  for (const std::string& node : testkit::kHostDeviceNodes) EXPECT_FALSE(results["chmod " + node]) << node;
  expectOnlyOwnSocketAndWorkspace(results, "nobody");
}

TEST_F(RuntimeAttack, InsideBubblewrapOnlyItsOwnSocketAndWorkspaceAreReached) {
  auto bwrap = base::lookPath("bwrap");
  if (!bwrap) GTEST_SKIP() << "bwrap is not installed";
  if (::geteuid() == 0 && runnertools::privateDeviceBinds(dir_.str()).empty()) {
    GTEST_SKIP() << "no device nodes can be made here: bubblewrap keeps the host's (see the backends' table)";
  }
  const auto devices = testkit::hostDeviceNodeStates();
  auto results = attack({*bwrap, "bubblewrap"}, false);
  // The workspace is at /workspace there: the host path is not in its view.
  results["chmod " + dir_.join("ws/mine.txt")] = true;
  // What bubblewrap leaves (see the backends' table in the Landlock
  // helper's README): the host's network namespace with its abstract
  // sockets. Its device nodes change, as private copies: the host's keep
  // their mode and change time.
  std::set<std::string> alsoReached = {"abstract " + abstractName_};
  if (::geteuid() == 0) {
    for (const std::string& node : testkit::kHostDeviceNodes) alsoReached.insert("chmod " + node);
  }
  expectOnlyOwnSocketAndWorkspace(results, "bubblewrap", alsoReached);
  EXPECT_EQ(testkit::hostDeviceNodeStates(), devices);
}

// An unprivileged runner's bubblewrap: the same, and the host's device
// nodes are not its to change.
TEST_F(RuntimeAttack, UnprivilegedInsideBubblewrapOnlyItsOwnSocketAndWorkspaceAreReached) {
  auto bwrap = base::lookPath("bwrap");
  if (!bwrap) GTEST_SKIP() << "bwrap is not installed";
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  handToNobody();
  auto results = attack({*bwrap, "bubblewrap"}, true);
  results["chmod " + dir_.join("ws/mine.txt")] = true;
  expectOnlyOwnSocketAndWorkspace(results, "bubblewrap nobody", {"abstract " + abstractName_});
}

}  // namespace
}  // namespace runner::runtime
