#include "runnertools/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "runnertools/socket_call.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using runnertools::Policy;
using runnertools::ResponseError;
using runnertools::Server;
using runnertools::ToolHandler;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int64_t kMaxRequestBytes = 256;
constexpr int64_t kMaxResponseBytes = 600;

struct TimedCall {
  std::string tool;
  std::string arguments;
  std::optional<Clock::time_point> deadline;
};

// Stands in for the executor: records each call and answers with the gate's
// refusal, the scripted result, or a scripted failure.
class RecordingHandler final : public ToolHandler {
 public:
  explicit RecordingHandler(Policy policy) : policy_(std::move(policy)) {}
  const Policy& policy() const override { return policy_; }
  std::expected<base::json::Value, ResponseError> execute(const base::Context& ctx, std::string_view tool,
                                                          std::string_view arguments) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(tool), std::string(arguments), ctx.deadline()});
    }
    if (!policy_.allows(tool)) return std::unexpected(runnertools::kToolNotAllowed.toResponseError());
    if (tool == "git.commit") return std::unexpected(ResponseError{"git_failed", "commit failed", false});
    if (tool == "workspace.list_files") {
      (void)ctx.sleep(1h);  // a slow tool: ends with its context
      return std::unexpected(ResponseError{"cancelled", "tool cancelled", false});
    }
    if (tool == "git.diff") {  // held until released
      std::unique_lock lock(mu_);
      released_.wait(lock, [&] { return releases_ > 0; });
      --releases_;
    }
    return result;
  }
  void release(int calls) {
    std::lock_guard lock(mu_);
    releases_ += calls;
    released_.notify_all();
  }
  std::vector<TimedCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  base::json::Value result = base::json::Value::object();

 private:
  Policy policy_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  int releases_ = 0;
  std::vector<TimedCall> calls_;
};

Policy testPolicy() {
  Policy policy;
  policy.CodeExecEnabled = true;
  policy.ShellExecEnabled = true;
  for (const char* name :
       {"git.status", "git.commit", "git.diff", "workspace.read_file", "workspace.list_files", "test.run"}) {
    policy.AllowedTools[name] = true;
  }
  policy.MaxRequestBytes = kMaxRequestBytes;
  policy.MaxResponseBytes = kMaxResponseBytes;
  policy.ProfileCommands["unit"] = {.command_id = "unit", .argv = {"make"}, .timeout_seconds = 600};
  return policy;
}

std::string request(std::string_view id, std::string_view tool, std::string_view arguments = "{}",
                    std::string_view token = kToken) {
  return std::string(R"({"protocol_version":"runner-local-tools-v2","request_id":")") + std::string(id) +
         R"(","authorization":")" + std::string(token) + R"(","tool_name":")" + std::string(tool) +
         R"(","arguments":)" + std::string(arguments) + "}";
}

using runnertools::testing::refusalLine;

// The stand-in answers at once, so a duration shows only scheduling noise,
// which a loaded machine can stretch past a second.
std::string withoutDuration(const std::string& line) {
  return std::regex_replace(line, std::regex(R"("duration_ms":[0-9]+,)"), R"("duration_ms":0,)");
}

// Everything the server sends until it closes the connection. A server that
// neither answers nor closes fails the test instead of hanging it.
std::string readAll(int fd) {
  constexpr auto kStuck = 30s;
  const auto giveUp = Clock::now() + kStuck;
  std::string answer;
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUp - Clock::now()).count();
    pollfd readable{fd, POLLIN, 0};
    const int polled = ::poll(&readable, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ADD_FAILURE() << "the server neither answered nor closed the connection";
      return answer;
    }
    const ssize_t n = polled < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<size_t>(n));
  }
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

size_t entriesOf(const char* dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// The process's threads once the ones just joined are gone: a joined
// thread stays listed for a moment while the kernel reaps it. A thread
// that was never joined still counts.
size_t threadsOnceJoinedLeft(size_t expected) {
  for (int i = 0; i < 500 && entriesOf("/proc/self/task") > expected; ++i) std::this_thread::sleep_for(10ms);
  return entriesOf("/proc/self/task");
}

// The process's open descriptors, less the one that lists them.
std::set<int> openDescriptors() {
  std::set<int> open;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return open;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (const int fd = std::atoi(entry->d_name); fd != ::dirfd(dir)) open.insert(fd);
  }
  ::closedir(dir);
  return open;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<RecordingHandler>(testPolicy());
    server_ = MUST(Server::create(kToken, handler_));
    socketPath_ = dir_.join("control/tools.sock");
    threadsBeforeServing_ = entriesOf("/proc/self/task");
    serving_ = std::async(std::launch::async, [this] { return server_->listenAndServeUnix(ctx_, socketPath_); });
    // Ready once a connection goes through: the path exists a moment before
    // the server listens.
    for (int i = 0; i < 3000 && !connects(socketPath_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::access(socketPath_.c_str(), F_OK), 0);
  }
  void TearDown() override {
    if (!serving_.valid()) return;
    EXPECT_TRUE(stop().has_value());
  }
  base::Result<> stop() {
    ctx_.cancel();
    return serving_.get();
  }

  bool connects(const std::string& path) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Until the server closed its side, so no probe stays open in it.
    if (ok) ::shutdown(fd, SHUT_WR), readAll(fd);
    ::close(fd);
    return ok;
  }
  int connectRaw() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Sends bytes, closes the sending side, and reads until the server closes.
  std::string exchange(const std::string& bytes) const {
    const int fd = connectRaw();
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
  }

  testkit::TempDir dir_;
  base::Context ctx_ = base::Context::withCancel(base::Context::background());
  std::shared_ptr<RecordingHandler> handler_;
  std::shared_ptr<Server> server_;
  std::string socketPath_;
  std::future<base::Result<>> serving_;
  size_t threadsBeforeServing_ = 0;
};

// A git.status request padded with blanks to exactly `size` bytes, line
// feed included.
std::string paddedRequest(size_t size) {
  std::string line = request("pad", "git.status");
  line.insert(line.size() - 1, size - line.size() - 1, ' ');
  return line + "\n";
}

TEST_F(ServerTest, FramesOneLineWithinTheRequestBound) {
  const std::string ok = R"({"protocol_version":"runner-local-tools-v2","request_id":"pad","success":true,)"
                         R"("result":{},"audit":{"tool_name":"git.status","success":true,"duration_ms":0,)"
                         R"("result_bytes":2}})"
                         "\n";
  const std::string framing = refusalLine("request_invalid", "local tool request framing is invalid");
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  } cases[] = {
      {"exactly the bound with its line feed", paddedRequest(256), ok},
      {"line feed one byte over", paddedRequest(257),
       refusalLine("request_too_large", "local tool request exceeded its bound")},
      {"line feed two bytes over", paddedRequest(258), framing},
      {"no line feed", request("nolf", "git.status"), framing},
      {"nothing", "", framing},
      {"bytes after the line feed are ignored", request("after", "git.status") + "\n{garbage",
       std::regex_replace(ok, std::regex("\"pad\""), "\"after\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutDuration(exchange(c.bytes)), c.answer) << c.name;
  }
  EXPECT_EQ(handler_->calls().size(), 2u);
}

TEST_F(ServerTest, RefusesMalformedRequestsBeforeTheHandler) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  } cases[] = {
      {"undeclared key", request("k1", "git.status", R"({},"extra":1)") + "\n",
       refusalLine("request_invalid", "local tool request is not valid JSON")},
      {"not JSON", "hello\n", refusalLine("request_invalid", "local tool request is not valid JSON")},
      {"trailing data echoes the id", request("trail-1", "git.status") + "{}\n",
       refusalLine("request_invalid", "local tool request contains trailing data", "trail-1")},
      {"invalid request id", request("bad id", "git.status") + "\n",
       refusalLine("request_invalid", "local tool request is invalid", "bad id", "git.status")},
      {"unknown tool", request("u1", "shell.exec") + "\n",
       refusalLine("request_invalid", "local tool request is invalid", "u1", "shell.exec")},
      {"arguments not an object", request("u2", "git.status", "[]") + "\n",
       refusalLine("request_invalid", "local tool request is invalid", "u2", "git.status")},
      {"wrong token of the same length", request("w1", "git.status", "{}", std::string(64, 'f')) + "\n",
       refusalLine("authorization_rejected", "local tool authorization was rejected", "w1", "git.status")},
      {"token with a prefix of the right one", request("w2", "git.status", "{}", kToken.substr(0, 63)) + "\n",
       refusalLine("authorization_rejected", "local tool authorization was rejected", "w2", "git.status")},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutDuration(exchange(c.bytes)), c.answer) << c.name;
  EXPECT_TRUE(handler_->calls().empty());

  // Refused ids were not consumed.
  EXPECT_NE(exchange(request("w1", "git.status") + "\n").find(R"("success":true)"), std::string::npos);
}

TEST_F(ServerTest, ConsumesARequestIdOnceItPassedTheChecks) {
  // The tool's own failure, then a tool outside the policy: both consume.
  EXPECT_EQ(withoutDuration(exchange(request("c1", "git.commit", R"({"message":"m"})") + "\n")),
            R"({"protocol_version":"runner-local-tools-v2","request_id":"c1","success":false,)"
            R"("error":{"code":"git_failed","message":"commit failed","retryable":false},)"
            R"("audit":{"tool_name":"git.commit","success":false,"duration_ms":0,"result_bytes":0}})"
            "\n");
  EXPECT_EQ(withoutDuration(exchange(request("c1", "git.commit") + "\n")),
            refusalLine("request_replayed", "local tool request_id was already used", "c1", "git.commit"));
  EXPECT_EQ(withoutDuration(exchange(request("s1", "sandbox.status") + "\n")),
            refusalLine("tool_not_allowed", "local tool is disabled by the assignment policy", "s1", "sandbox.status"));
  EXPECT_EQ(withoutDuration(exchange(request("s1", "git.status") + "\n")),
            refusalLine("request_replayed", "local tool request_id was already used", "s1", "git.status"));
  ASSERT_EQ(handler_->calls().size(), 2u);
  EXPECT_EQ(handler_->calls()[0].arguments, R"({"message":"m"})");
}

TEST_F(ServerTest, WritesTheResultWithStandardEscapingAndItsSize) {
  handler_->result = base::json::Value::object({{"text", "a<b&c"}});
  EXPECT_EQ(withoutDuration(exchange(request("r1", "workspace.read_file", R"({"path":"a"})") + "\n")),
            R"({"protocol_version":"runner-local-tools-v2","request_id":"r1","success":true,)"
            R"("result":{"text":"a\u003cb\u0026c"},)"
            R"("audit":{"tool_name":"workspace.read_file","success":true,"duration_ms":0,"result_bytes":26}})"
            "\n");

  // The escaped form counts toward the response bound.
  handler_->result = base::json::Value::object({{"text", std::string(100, '<')}});
  EXPECT_EQ(withoutDuration(exchange(request("r2", "workspace.read_file", R"({"path":"a"})") + "\n")),
            refusalLine("response_too_large", "local tool response exceeded its bound", "r2", "workspace.read_file"));
  EXPECT_EQ(handler_->calls().size(), 2u);
}

TEST_F(ServerTest, GivesEachCallTheDeadlineOfItsTool) {
  struct Case {
    const char* tool;
    const char* arguments;
    std::chrono::seconds budget;
  } cases[] = {
      {"workspace.read_file", R"({"path":"a"})", 300s},
      {"test.run", R"({"command_id":"unit"})", 660s},
      {"test.run", R"({"command_id":"undeclared"})", 300s},
      {"test.run", R"({"command_id":7})", 300s},
      {"sandbox.run", R"({"timeout_s":30})", 90s},
      {"sandbox.run", R"({"timeout_s":"30"})", 360s},
      {"sandbox.run", R"({"timeout_s":0})", 360s},
      {"sandbox.run", R"({"timeout_s":5000,"argv":["x"]})", 960s},
      // The agent's count is bounded before it becomes a duration: none
      // wraps to a deadline already past or a short one.
      {"sandbox.run", R"({"timeout_s":900})", 960s},
      {"sandbox.run", R"({"timeout_s":901})", 960s},
      {"sandbox.run", R"({"timeout_s":10000000000})", 960s},
      {"sandbox.run", R"({"timeout_s":9223372036854775807})", 960s},
      {"sandbox.run", R"({"timeout_s":-1})", 360s},
      {"sandbox.run", R"({"timeout_s":-9223372036854775808})", 360s},
  };
  int id = 0;
  for (const auto& c : cases) {
    const auto before = Clock::now();
    exchange(request("d" + std::to_string(++id), c.tool, c.arguments) + "\n");
    const auto after = Clock::now();
    const auto call = handler_->calls().back();
    ASSERT_TRUE(call.deadline.has_value()) << c.tool << " " << c.arguments;
    EXPECT_GE(*call.deadline, before + c.budget) << c.tool << " " << c.arguments;
    EXPECT_LE(*call.deadline, after + c.budget) << c.tool << " " << c.arguments;
  }
}

TEST_F(ServerTest, ServesCallsSideBySideAndStopsPromptlyWithIdleAndRunningOnes) {
  const int idle = connectRaw();
  const int busy = connectRaw();
  const std::string slow = request("slow", "workspace.list_files", R"({"path":"."})") + "\n";
  ASSERT_EQ(::send(busy, slow.data(), slow.size(), MSG_NOSIGNAL), static_cast<ssize_t>(slow.size()));
  for (int i = 0; i < 3000 && handler_->calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handler_->calls().size(), 1u);
  // Calls run side by side: the slow one holds no other connection.
  EXPECT_NE(exchange(request("beside", "git.status") + "\n").find(R"("success":true)"), std::string::npos);

  // The slow call sleeps an hour unless its context ends: stop returning at
  // all shows it ended the running call.
  EXPECT_TRUE(stop().has_value());
  struct stat st {};
  EXPECT_NE(::lstat(socketPath_.c_str(), &st), 0);
  ::close(idle);
  ::close(busy);
}

// Calls run side by side up to the thread bound; a call beyond it waits
// for a free thread instead of starting one.
TEST_F(ServerTest, CallsBeyondTheThreadBoundWaitForAFreeThread) {
  std::vector<int> held;
  auto hold = [&](size_t count) {
    const size_t before = handler_->calls().size();
    for (size_t i = 0; i < count; ++i) {
      held.push_back(connectRaw());
      ASSERT_TRUE(sendAll(held.back(), request("held" + std::to_string(held.size()), "git.diff") + "\n"));
    }
    for (int i = 0; i < 3000 && handler_->calls().size() < before + count; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(handler_->calls().size(), before + count);
  };
  hold(runnertools::kMaxCallThreads - 1);
  // One thread is left, and it serves call after call.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(exchange(request("beside" + std::to_string(i), "git.status") + "\n").find(R"("success":true)"),
              std::string::npos);
  }
  hold(1);
  EXPECT_EQ(entriesOf("/proc/self/task"), threadsBeforeServing_ + runnertools::kMaxCallThreads);

  const int waiting = connectRaw();
  ASSERT_TRUE(sendAll(waiting, request("waiting", "git.status") + "\n"));
  handler_->release(1);
  EXPECT_NE(readAll(waiting).find(R"("request_id":"waiting","success":true)"), std::string::npos);
  ::close(waiting);

  handler_->release(static_cast<int>(held.size()));
  for (int fd : held) {
    EXPECT_NE(readAll(fd).find(R"("success":true)"), std::string::npos);
    ::close(fd);
  }
  EXPECT_TRUE(stop().has_value());
  EXPECT_EQ(threadsOnceJoinedLeft(threadsBeforeServing_), threadsBeforeServing_);
}

// A client that connects and sends nothing holds no thread, and more of them
// than the server holds cannot keep a call out: the longest-held one is
// refused to make room.
TEST_F(ServerTest, IdleConnectionsCannotKeepACallOut) {
  const size_t descriptorsBefore = entriesOf("/proc/self/fd");
  // Another session's server, in the same process.
  auto other = MUST(Server::create(kToken, handler_));
  const std::string otherPath = dir_.join("control/other.sock");
  auto otherCtx = base::Context::withCancel(base::Context::background());
  auto otherServing = std::async(std::launch::async, [&] { return other->listenAndServeUnix(otherCtx, otherPath); });
  // Ready once a connection goes through, as in SetUp.
  for (int i = 0; i < 3000 && !connects(otherPath); ++i) std::this_thread::sleep_for(10ms);

  std::vector<int> idle;
  for (size_t i = 0; i < 4 * runnertools::kMaxServedConnections; ++i) idle.push_back(connectRaw());
  EXPECT_NE(exchange(request("through", "git.status") + "\n").find(R"("success":true)"), std::string::npos);
  const int beside = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, otherPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(beside, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(sendAll(beside, request("beside", "git.status") + "\n"));
  EXPECT_NE(readAll(beside).find(R"("request_id":"beside","success":true)"), std::string::npos);
  ::close(beside);
  otherCtx.cancel();
  EXPECT_TRUE(otherServing.get().has_value());
  // The flood's own descriptors, and at most the bound on the server's side.
  EXPECT_LE(entriesOf("/proc/self/fd"), descriptorsBefore + idle.size() + runnertools::kMaxServedConnections);
  EXPECT_LE(threadsOnceJoinedLeft(threadsBeforeServing_ + 2), threadsBeforeServing_ + 2);

  // The first ones were refused to make room; the latest are still held.
  ::shutdown(idle.front(), SHUT_WR);
  EXPECT_EQ(readAll(idle.front()), refusalLine("request_unreadable", "local tool request could not be read"));
  EXPECT_TRUE(sendAll(idle.back(), request("late", "git.status") + "\n"));
  EXPECT_NE(readAll(idle.back()).find(R"("request_id":"late","success":true)"), std::string::npos);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(stop().has_value());
  EXPECT_EQ(threadsOnceJoinedLeft(threadsBeforeServing_), threadsBeforeServing_);
}

// Out of descriptors, the server gives up its longest-held idle connection
// and serves the call that waits; it never stops.
TEST_F(ServerTest, RunningOutOfDescriptorsMakesRoomInsteadOfStopping) {
  const auto before = openDescriptors();
  const int idle = connectRaw();
  const int call = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(sendAll(idle, "{"));
  // Connections are accepted in arrival order, so once a later one is
  // answered the server holds idle; that one's descriptors are closed by then.
  ASSERT_NE(exchange(request("settle", "git.status") + "\n").find(R"("success":true)"), std::string::npos);
  std::vector<int> serverSide;
  for (const int fd : openDescriptors()) {
    if (!before.contains(fd) && fd != idle && fd != call) serverSide.push_back(fd);
  }
  ASSERT_EQ(serverSide.size(), 1u) << "the server holds one descriptor, its side of idle";
  const int heldFd = serverSide.front();

  // Every number up to the held descriptor taken and the limit just above
  // it: no descriptor is free until the server gives the held one back.
  // (A free number below it would let accept succeed, or leave the limit
  // below it so that giving it back frees nothing.)
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    if (fd > heldFd) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(heldFd) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
  const int connected = ::connect(call, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  const int sent = sendAll(call, request("room", "git.status") + "\n") ? 0 : errno;
  const std::string refused = readAll(idle);
  const std::string answered = readAll(call);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const int fd : fillers) ::close(fd);

  EXPECT_EQ(connected, 0) << std::strerror(connected);
  EXPECT_EQ(sent, 0) << std::strerror(sent);
  EXPECT_EQ(refused, refusalLine("request_unreadable", "local tool request could not be read"));
  EXPECT_NE(answered.find(R"("request_id":"room","success":true)"), std::string::npos);
  EXPECT_NE(exchange(request("after", "git.status") + "\n").find(R"("success":true)"), std::string::npos);
  ::close(idle);
  ::close(call);
}

TEST_F(ServerTest, SocketIsPrivateAndAnExistingEntryIsLeftAlone) {
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testkit::fileMode(dir_.join("control")), 0700);

  auto other = MUST(Server::create(kToken, handler_));
  const auto ctx = base::Context::background();
  EXPECT_EQ(other->listenAndServeUnix(ctx, socketPath_).error().text(), "local tool socket path already exists");
  testkit::writeFile(dir_.join("control/file"), "kept", 0600);
  EXPECT_EQ(other->listenAndServeUnix(ctx, dir_.join("control/file")).error().text(),
            "local tool socket path already exists");
  EXPECT_EQ(testkit::readFile(dir_.join("control/file")), "kept");
  EXPECT_EQ(other->listenAndServeUnix(ctx, "relative.sock").error().text(), "local tool socket path must be absolute");
  ASSERT_EQ(::mkdir(dir_.join("shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.join("shared").c_str(), 0755), 0);
  EXPECT_EQ(other->listenAndServeUnix(ctx, dir_.join("shared/t.sock")).error().text(),
            "local tool socket directory is not private");
  EXPECT_EQ(testkit::fileMode(dir_.join("shared")), 0755);

  // Still serving.
  EXPECT_NE(exchange(request("alive", "git.status") + "\n").find(R"("success":true)"), std::string::npos);
}

TEST_F(ServerTest, DestroyErasesTheToken) {
  server_->destroy();
  EXPECT_EQ(withoutDuration(exchange(request("x1", "git.status") + "\n")),
            refusalLine("authorization_rejected", "local tool authorization was rejected", "x1", "git.status"));
}

TEST(ServerCreate, RefusesAShortTokenAndNoHandler) {
  auto handler = std::make_shared<RecordingHandler>(testPolicy());
  EXPECT_EQ(Server::create(std::string(31, 'a'), handler).error().text(),
            "local tool authorization must contain at least 32 bytes");
  EXPECT_TRUE(Server::create(std::string(32, 'a'), handler).has_value());
  EXPECT_EQ(Server::create(kToken, nullptr).error().text(), "local tool executor is required");
}

}  // namespace
