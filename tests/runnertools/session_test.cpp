/*
 * Drives Session through its public calls and judges it from outside: by the socket file it leaves
 * on disk, by one request over that socket, and by the error text when a start or a close is
 * refused. Most cases share a fixture that builds options over a temporary directory and plugs in
 * a handler that merely echoes the tool name, so the session is tested apart from real tools. The
 * sandbox cases at the end use the real executor factory instead. The last of them serves from a
 * forked child, because stack size and descriptor limit belong to a process and must not touch the
 * test runner.
 */
#include "runnertools/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/tree.h"
#include "runnertools/executor.h"
#include "runnertools/sandbox_fixture.h"
#include "runnertools/socket_call.h"
#include "testkit/deep_chain.h"
#include "testkit/other_uid.h"
#include "testkit/testkit.h"

namespace {

using runnertools::Policy;
using runnertools::ResponseError;
using runnertools::Session;
using runnertools::SessionOptions;
using runnertools::ToolHandler;

using runnertools::testing::callOnce;
using runnertools::testing::NoCommands;

// Answers a call with the tool's name and ignores the arguments, so a reply shows which tool the
// session dispatched. It keeps its own copy of the policy because policy() hands out a reference
// that has to live as long as the handler.
class EchoHandler final : public ToolHandler {
 public:
  explicit EchoHandler(Policy policy) : policy_(std::move(policy)) {}
  const Policy& policy() const override { return policy_; }
  std::expected<base::json::Value, ResponseError> execute(const base::Context&, std::string_view tool,
                                                          std::string_view) override {
    return base::json::Value::object({{"tool", std::string(tool)}});
  }

 private:
  Policy policy_;
};

Policy twoTools() {
  Policy policy;
  policy.CodeExecEnabled = true;
  // git.add is listed but set to false: the session has to leave it out of the names it offers,
  // which a check for mere presence in the map would miss.
  policy.AllowedTools = {{"workspace.read_file", true}, {"git.status", true}, {"git.add", false}};
  return policy;
}

runnertools::HandlerFactory echoFactory() {
  return [](const SessionOptions& options) -> base::Result<std::shared_ptr<ToolHandler>> {
    return std::make_shared<EchoHandler>(options.Policy);
  };
}

// Uses lstat so that a link is reported as a link and not as its target. A failed lookup yields
// mode 0, which no existing entry has because the file type bits are part of the mode; tests
// compare with 0 to mean "nothing there".
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct starts zeroed and one byte is held back, so the path stays NUL-terminated; a longer
  // path would be cut without notice.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A socket file at path; listening when live, else what a crashed run leaves.
int bindSocket(const std::string& path, bool live) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = addressOf(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  if (live) {
    EXPECT_EQ(::listen(fd, 4), 0);
    // The caller now owns the descriptor and has to close it and unlink the path, as neither
    // happens by itself.
    return fd;
  }
  ::close(fd);
  // Closing a Unix socket does not remove its file, so the path remains while connections to it
  // are refused.
  return -1;
}

class SessionTest : public ::testing::Test {
 protected:
  // The control root is named here but not created; tests that need it beforehand make it
  // themselves. Each call builds a fresh value, so a test can spoil one field and leave the rest
  // valid.
  SessionOptions options(std::string identity = "exec-1") {
    return {.ControlRoot = root_,
            .ExecutionIdentity = std::move(identity),
            .WorkspaceRoot = dir_.str(),
            .Policy = twoTools(),
            .CommandRunner = std::make_shared<NoCommands>()};
  }
  base::Result<std::unique_ptr<Session>> start(SessionOptions opts) {
    return Session::start(base::Context::background(), std::move(opts), echoFactory());
  }

  testkit::TempDir dir_;
  // Has to stay below dir_: members are initialized in order of declaration, and this one calls
  // join on it.
  std::string root_ = dir_.join("control");
};

// The socket name depends on the identity alone here, so the expected names are fixed strings. The
// token is checked for its form, 64 lowercase hex digits, and for differing between sessions,
// since its value cannot be known in advance.
TEST_F(SessionTest, ServesOnAPrivateSocketNamedAfterTheExecutionUntilClose) {
  auto session = MUST(start(options()));
  EXPECT_EQ(session->socketPath(), root_ + "/f42b7a9069c383bbfa5b0a4b.sock");
  EXPECT_EQ(session->protocol(), "runner-local-tools-v2");
  // Two of the three policy entries appear, in sorted order; git.add is absent because its flag is
  // false.
  EXPECT_EQ(session->toolNamesJSON(), R"(["git.status","workspace.read_file"])");
  EXPECT_EQ(session->toolTimeoutSeconds(), 330);
  EXPECT_EQ(session->authorization().size(), 64u);
  EXPECT_EQ(session->authorization().find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto socket = lstatOf(session->socketPath());
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0600u);
  EXPECT_EQ(testkit::fileMode(root_), 0700);

  const std::string answer = callOnce(
      session->socketPath(), R"({"protocol_version":"runner-local-tools-v2","request_id":"q1","authorization":")" +
                                 session->authorization() +
                                 R"(","tool_name":"git.status","arguments":{}})"
                                 "\n");
  EXPECT_NE(answer.find(R"("success":true,"result":{"tool":"git.status"})"), std::string::npos) << answer;

  // A second session's token differs.
  auto other = MUST(start(options("exec-2")));
  EXPECT_EQ(other->socketPath(), root_ + "/5d3d6a955f18eb686fa68d66.sock");
  EXPECT_NE(other->authorization(), session->authorization());

  // A second close succeeds like the first, and the token is emptied. Closing removes this
  // session's socket file but must leave the other session's socket in the same control root
  // alone.
  EXPECT_TRUE(session->close().has_value());
  EXPECT_TRUE(session->close().has_value());
  EXPECT_EQ(session->authorization(), "");
  EXPECT_EQ(lstatOf(root_ + "/f42b7a9069c383bbfa5b0a4b.sock").st_mode, 0u);
  EXPECT_TRUE(S_ISSOCK(lstatOf(other->socketPath()).st_mode));
}

TEST_F(SessionTest, ReclaimsAStaleSocketAndRefusesALiveOne) {
  ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  const std::string path = root_ + "/f42b7a9069c383bbfa5b0a4b.sock";
  // Nobody listens on this file, so start has to take the path over instead of reporting it as in
  // use.
  bindSocket(path, false);
  auto session = MUST(start(options()));
  EXPECT_TRUE(session->close().has_value());

  // This bind succeeds only if the close above removed the socket file, since bind refuses a path
  // that exists.
  const int live = bindSocket(path, true);
  EXPECT_EQ(start(options()).error().text(), "runner-local execution already has an active server");
  EXPECT_TRUE(S_ISSOCK(lstatOf(path).st_mode));
  ::close(live);
  ::unlink(path.c_str());

  // An entry that is not a socket cannot be a leftover of a session, so it is refused and its
  // content kept.
  testkit::writeFile(path, "mine", 0600);
  EXPECT_EQ(start(options()).error().text(), "runner-local socket path contains a non-socket entry");
  EXPECT_EQ(testkit::readFile(path), "mine");
}

TEST_F(SessionTest, RefusesBadOptionsInOrder) {
  auto noTools = options();
  // AllowedTools still holds two enabled entries; switching off CodeExecEnabled alone is enough to
  // leave no tools.
  noTools.Policy.CodeExecEnabled = false;
  auto noRunner = options();
  noRunner.CommandRunner = nullptr;
  auto relative = options();
  relative.ControlRoot = "control";
  auto blank = options();
  blank.ControlRoot = "   ";
  auto slash = options("exec/1");
  auto backslash = options("exec\\1");
  auto empty = options(" \t");
  // The length is passed explicitly because a plain C string would end at the NUL, giving the
  // valid "exec". The literal is split so that "\0" and "1" are not read as the single octal
  // escape "\01"; the result is 6 bytes.
  auto nul =
      options(std::string("exec\0"
                          "1",
                          6));
  struct Case {
    const char* name;
    SessionOptions options;
    const char* error;
  } cases[] = {
      {"no tools", noTools, "runner-local policy enables no tools"},
      {"no runner", noRunner, "runner-local command sandbox is required"},
      {"relative root", relative, "runner-local control root must be absolute"},
      {"blank root", blank, "runner-local control root must be absolute"},
      {"slash in identity", slash, "runner-local execution identity is invalid"},
      {"backslash in identity", backslash, "runner-local execution identity is invalid"},
      {"blank identity", empty, "runner-local execution identity is invalid"},
      {"NUL in identity", nul, "runner-local execution identity is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start(c.options).error().text(), c.error) << c.name;
    // Policy and runner are refused before the control root is made.
    if (std::string_view(c.name).starts_with("no ")) {
      EXPECT_NE(::access(root_.c_str(), F_OK), 0) << c.name;
    }
  }
  // Whether or not a refused start got as far as making the control root, it must not leave an
  // entry in it.
  EXPECT_TRUE(testkit::snapshotTree(root_).empty());

  auto failingFactory = [](const SessionOptions&) -> base::Result<std::shared_ptr<ToolHandler>> {
    return base::fail("workspace root must be a directory");
  };
  // The factory's own error has to reach the caller unchanged, with no socket left behind.
  EXPECT_EQ(Session::start(base::Context::background(), options(), failingFactory).error().text(),
            "workspace root must be a directory");
  EXPECT_TRUE(testkit::snapshotTree(root_).empty());
}

// An identity of blanks alone is refused, but blanks around other text are kept when the name is
// derived: " exec-1 " gives another socket than "exec-1", so the two do not collide.
TEST_F(SessionTest, IdentityBlanksTakePartInTheName) {
  auto session = MUST(start(options(" exec-1 ")));
  EXPECT_EQ(session->socketPath(), root_ + "/7cef5836fedc3dd1fd22aa5e.sock");
}

TEST_F(SessionTest, ControlRootIsNarrowedButNeverALinkOrFile) {
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask; chmod makes sure the directory really starts at 0755 and
  // that the session has something to narrow.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  auto session = MUST(start(options()));
  EXPECT_EQ(testkit::fileMode(root_), 0700);
  EXPECT_TRUE(session->close().has_value());

  auto viaLink = options();
  viaLink.ControlRoot = dir_.join("link");
  // The link leads to a directory that was just accepted under its own name, so the refusal can be
  // due only to the link.
  ASSERT_EQ(::symlink(root_.c_str(), viaLink.ControlRoot.c_str()), 0);
  EXPECT_EQ(start(viaLink).error().text(), "runner-local control root is not a private directory");
  auto file = options();
  file.ControlRoot = dir_.join("file");
  testkit::writeFile(file.ControlRoot, "", 0600);
  EXPECT_EQ(start(file).error().text(), "runner-local control root is not a private directory");
}

// Another local account creates the predictable control root first (or a
// link to a directory of its own there) to swap the sockets and read the
// tokens: the runner refuses it and leaves it as it was.
TEST_F(SessionTest, AControlRootOfAnotherAccountIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a directory of another account needs root";
  const uid_t kOther = testkit::otherUid();
  const std::string theirs = dir_.join("theirs");
  struct Case {
    std::string name;
    std::string root;
    mode_t mode;
  } cases[] = {
      {"their directory, private", dir_.join("theirs"), 0700},
      {"their directory, open to all", dir_.join("theirs"), 0777},
      {"a link to their directory", dir_.join("link-to-theirs"), 0700},
  };
  // The link is made once and dangles until the loop creates its target, which is recreated in
  // each round.
  ASSERT_EQ(::symlink(theirs.c_str(), dir_.join("link-to-theirs").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    auto opts = options();
    opts.ControlRoot = c.root;
    auto started = start(opts);
    ASSERT_FALSE(started) << "the session served on " << (*started)->socketPath();
    EXPECT_EQ(started.error().text(), "runner-local control root is not a private directory");
    // Owner, mode and emptiness are checked after the refusal, because narrowing the mode or
    // creating a socket before checking the owner would already have altered a foreign directory.
    struct stat st = lstatOf(theirs);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
    // Removed so that the next round starts from a new directory with its own mode and owner.
    std::filesystem::remove(theirs);
  }
}

TEST_F(SessionTest, SocketPathMustStayBelow104Bytes) {
  // The socket name is 29 bytes ("<24 hex>.sock") after a separator.
  const auto rootOfLength = [&](size_t length) {
    const std::string base = dir_.join("r");
    // Pads the name with "x" to the exact length. The base path has to be shorter than that
    // length, as the subtraction is unsigned.
    return base + std::string(length - base.size(), 'x');
  };
  auto fits = options();
  // The root takes 73 bytes and the separator with the name 30, which makes 103, the longest path
  // accepted. One more byte makes 104 and is refused, although Linux has room for 108 in sun_path.
  fits.ControlRoot = rootOfLength(103 - 30);
  auto session = MUST(start(fits));
  EXPECT_EQ(session->socketPath().size(), 103u);
  EXPECT_TRUE(session->close().has_value());

  auto tooLong = options();
  tooLong.ControlRoot = rootOfLength(104 - 30);
  EXPECT_EQ(start(tooLong).error().text(), "runner-local socket path exceeds the portable Unix bound");
}

TEST_F(SessionTest, CloseRefusesASocketPathThatChangedType) {
  auto session = MUST(start(options()));
  const std::string path = session->socketPath();
  // Unlinking does not stop the listening server; it frees the name, so that a foreign file can
  // take the place of the socket while the session runs.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  testkit::writeFile(path, "not ours", 0600);
  EXPECT_EQ(session->close().error().text(), "runner-local socket path changed type during shutdown");
  // The failure is repeated on a second close, so a caller that retries is not told that all went
  // well.
  EXPECT_EQ(session->close().error().text(), "runner-local socket path changed type during shutdown");
  EXPECT_EQ(testkit::readFile(path), "not ours");
}

// A command runner that could not confirm that a command's processes
// ended: the session's close fails, and the session does not count as
// stopped, so the worktree is not handed on while they may run.
class LeftProcesses final : public runnertools::CommandRunner {
 public:
  runnertools::CommandOutcome Run(const base::Context&, const runnertools::CommandSpec&) const override {
    return {{}, runnertools::commandRunnerError("command_invalid", "not in this test")};
  }
  std::optional<base::Error> processesLeft() const override { return base::Error("still there: 4242"); }
};

TEST_F(SessionTest, ACloseWhileACommandsProcessesMayRunFails) {
  auto opts = options();
  opts.CommandRunner = std::make_shared<LeftProcesses>();
  auto session = MUST(start(std::move(opts)));
  // Read before the close, so the check below does not rely on what a closed session reports.
  const std::string path = session->socketPath();
  const auto closed = session->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "runner-local command processes outlived their call: still there: 4242");
  EXPECT_FALSE(session->stopped());
  // The server itself is gone all the same.
  EXPECT_FALSE(std::filesystem::exists(path));
  // The counterpart under the same control root: with a runner that reports nothing left, close
  // succeeds and stopped() turns true.
  auto clean = MUST(start(options("exec-2")));
  EXPECT_TRUE(clean->close());
  EXPECT_TRUE(clean->stopped());
}

class FixedPackager final : public runnertools::SandboxPackager {
 public:
  base::Result<runnertools::SandboxPackageResult> Package(const base::Context&,
                                                          const runnertools::SandboxPackageRequest&) override {
    return runnertools::SandboxPackageResult{.Status = "uploaded", .Format = "git_bundle_v3"};
  }
};

// A sandbox session's executor gets the run's log root and packager.
TEST(ExecutorHandlerFactory, ConfiguresTheSandboxOfASandboxSession) {
  testkit::TempDir dir;
  const std::string workspace = dir.join("workspace"), logs = dir.join("logs");
  std::filesystem::create_directory(workspace);
  std::filesystem::create_directory(logs);
  SessionOptions options{.WorkspaceRoot = workspace,
                         .Policy = runnertools::sandboxPolicy(true, true),
                         .CommandRunner = std::make_shared<NoCommands>(),
                         .SandboxLogRoot = logs};
  const auto factory = runnertools::executorHandlerFactory();
  auto refused = factory(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sandbox-v1 requires a packager");

  options.SandboxPackager = std::make_shared<FixedPackager>();
  auto handler = MUST(factory(options));
  auto packaged = handler->execute(testkit::ctx(), "sandbox.package", "{}");
  ASSERT_TRUE(packaged) << packaged.error().Message;
  EXPECT_EQ((*packaged)["status"], "uploaded");
}

// The highest descriptor this process has open.
int highestDescriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// sandbox.status over a sandbox session's socket, served by a child process
// as the runner serves it under `ulimit -s 2048` (spare descriptors: the child's limit is its
// highest open descriptor plus that many, 0 to keep it); the answer, and how
// the child ended.
struct Served {
  std::string answer;
  // The raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS. The child's exit codes
  // tell the failing step: 2 start, 3 descriptor limit, 4 handing over the address, 5 close, 6
  // thread stack size.
  int status = 0;
};
Served sandboxStatusInChild(const std::string& dir, int spareDescriptors) {
  // Two pipes order the steps. The child sends socket path and token through ready once it serves;
  // nothing is written to release, whose closing tells the child to finish. Each side closes the
  // ends it does not use, or a read would wait forever for an end of file.
  int ready[2], release[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    pthread_attr_t small;
    // Sets 2 MiB, the 2048 KiB of the ulimit, as the default for threads created from here on, so
    // it has to come before the session starts.
    if (::pthread_attr_init(&small) != 0 || ::pthread_attr_setstacksize(&small, 2 << 20) != 0 ||
        ::pthread_setattr_default_np(&small) != 0) {
      ::_exit(6);
    }
    SessionOptions options{.ControlRoot = dir + "/control",
                           .ExecutionIdentity = "exec-deep",
                           .WorkspaceRoot = dir + "/workspace",
                           .Policy = runnertools::sandboxPolicy(true, true),
                           .CommandRunner = std::make_shared<NoCommands>(),
                           .SandboxLogRoot = dir + "/logs",
                           .SandboxPackager = std::make_shared<FixedPackager>()};
    auto session = Session::start(base::Context::background(), options, runnertools::executorHandlerFactory());
    // The child leaves through _exit, which runs no destructors or exit handlers; otherwise it
    // would also tear down the test state and temporary directory copied from the parent.
    if (!session) ::_exit(2);
    if (spareDescriptors > 0) {
      // The limit is one above the largest number allowed. With 12 as highest and 6 spare it is
      // 18, so new descriptors can take 13 to 17 and any gaps below. It is set after the start, so
      // that it weighs on the request alone.
      const rlim_t limit = static_cast<rlim_t>(highestDescriptor() + spareDescriptors);
      const struct rlimit narrowed { limit, limit };
      if (::setrlimit(RLIMIT_NOFILE, &narrowed) != 0) ::_exit(3);
    }
    const std::string said = (*session)->socketPath() + "\n" + (*session)->authorization();
    if (::write(ready[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(4);
    ::close(ready[1]);
    char byte;
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit((*session)->close() ? 0 : 5);
  }
  ::close(ready[1]);
  ::close(release[0]);
  // Reads until the child closes its end. If the child exits early, no line feed arrives, the call
  // is skipped, and the exit status tells why.
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(ready[0]);
  Served served;
  const size_t cut = said.find('\n');
  if (cut != std::string::npos) {
    served.answer = callOnce(said.substr(0, cut), R"({"protocol_version":"runner-local-tools-v2","request_id":"s",)"
                                                  R"("authorization":")" +
                                                      said.substr(cut + 1) +
                                                      R"(","tool_name":"sandbox.status","arguments":{}})"
                                                      "\n");
  }
  ::close(release[1]);
  ::waitpid(child, &served.status, 0);
  // The release end is closed before waitpid; the other way round, parent and child would wait for
  // each other.
  return served;
}

// An agent's deep chain neither crashes the runner nor comes back as a short
// count presented as complete: what the walk leaves out is reported.
TEST(SandboxStatusSession, ADeepChainIsCountedOrReportedTruncated) {
  // The walk enters a directory while its path fits the bound.
  const std::string longName(250, 'n');
  // Each level costs 250 bytes and a separator, except that the first needs none, hence the + 1 on
  // the bound. The last + 1 is the file in the workspace itself. With a bound of 1000 bytes, 1001
  // / 251 gives 3 levels and so 4 files.
  const int64_t reachable = (static_cast<int64_t>(base::kMaxTreePathBytes) + 1) / (250 + 1) + 1;
  // A chain of n directories holds n + 1 files. 12000 one-letter levels make a path of 23999 bytes
  // and must be counted in full; 300 long names make 75299 and must be cut. The middle case has
  // far fewer spare descriptors than levels, so the walk cannot keep one open per level.
  struct Case {
    std::string name;
    int depth;
    std::string dirName;
    int spareDescriptors;
    int64_t files;
    bool truncated;
  } cases[] = {
      {"twelve thousand levels", 12000, "d", 0, 12001, false},
      {"three hundred levels, few descriptors", 300, "d", 6, 301, false},
      {"a chain past the path bound", 300, longName, 0, reachable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    std::filesystem::create_directory(dir.join("workspace"));
    std::filesystem::create_directory(dir.join("logs"));
    // A file "f" beside every directory of the chain.
    ASSERT_NO_FATAL_FAILURE(testkit::buildDeepChain(dir.join("workspace"), c.depth, c.dirName,
                                                    [](int dir, int) { testkit::writeFileAt(dir, "f"); }));
    const Served served = sandboxStatusInChild(dir.str(), c.spareDescriptors);
    // Checked before the answer: a crash of the child shows up here as a signal instead of as a
    // puzzling parse error.
    ASSERT_TRUE(WIFEXITED(served.status) && WEXITSTATUS(served.status) == 0)
        << "the serving process ended with status " << served.status;
    const auto response = base::json::parse(served.answer.substr(0, served.answer.find('\n')));
    ASSERT_TRUE(response) << served.answer;
    const auto& result = (*response)["result"];
    EXPECT_EQ(result["workspace_files"], c.files) << served.answer;
    EXPECT_EQ(result["workspace_truncated"], c.truncated) << served.answer;
    // Takes the deep tree down explicitly, so that TempDir has only a shallow one left to remove.
    ASSERT_TRUE(base::removeTree(dir.join("workspace")));
  }
}

}  // namespace
