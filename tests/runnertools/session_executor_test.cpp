// A real session whose handler is the executor, over a real worktree, asked
// through its socket.
#include <gtest/gtest.h>

#include <string>

#include "runnertools/sandbox_fixture.h"
#include "runnertools/session.h"
#include "runnertools/socket_call.h"
#include "testkit/git_repo.h"
#include "testkit/testkit.h"

namespace {

using runnertools::Session;
using runnertools::SessionOptions;

using runnertools::testing::callOnce;
using runnertools::testing::NoCommands;

// The answer line without its "duration_ms" member, which varies.
std::string withoutDurationMember(std::string line) {
  // The search text starts with the comma before the member, so erasing from there keeps the JSON
  // well formed: `"success":true,"duration_ms":12,"result_bytes":114` becomes
  // `"success":true,"result_bytes":114`. A line without the member comes back unchanged.
  const auto at = line.find(R"(,"duration_ms":)");
  if (at == std::string::npos) return line;
  // Starts one past the match, since the match itself begins with a comma and would otherwise end
  // the range at once, erasing nothing. The comma or brace found here stays in the line.
  const auto end = line.find_first_of(",}", at + 1);
  line.erase(at, end - at);
  return line;
}

// Each test gets a fresh repository and a running session whose policy allows reading files and no
// other tool.
class SessionExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    // 11 and 12 bytes with their line feeds, the 23 that the read test expects for both bytes and
    // file_bytes.
    repo_.commitFile("notes/readme.txt", "first line\nsecond line\n");
    runnertools::Policy policy;
    policy.CodeExecEnabled = true;
    policy.AllowedTools = {{"workspace.read_file", true}};
    session_ = MUST(Session::start(base::Context::background(), {.ControlRoot = dir_.join("control"),
                                                                 .ExecutionIdentity = "exec-1",
                                                                 .WorkspaceRoot = repo_.dir(),
                                                                 .Policy = policy,
                                                                 .CommandRunner = std::make_shared<NoCommands>()}));
  }

  // The arguments are spliced in as raw JSON, so they must be a complete object. The id must be
  // new within the session, because a consumed one is refused as replayed.
  std::string call(const std::string& id, const std::string& tool, const std::string& arguments) {
    return withoutDurationMember(callOnce(
        session_->socketPath(), R"({"protocol_version":"runner-local-tools-v2","request_id":")" + id +
                                    R"(","authorization":")" + session_->authorization() + R"(","tool_name":")" +
                                    tool + R"(","arguments":)" + arguments + "}\n"));
  }

  // Declaration order matters: repo_ is built inside dir_, and members are destroyed in reverse,
  // so the session goes before the worktree and folder it works in.
  testkit::TempDir dir_;
  testkit::GitRepo repo_{dir_.join("repo")};
  std::unique_ptr<Session> session_;
};

TEST_F(SessionExecutor, AnswersReadFileThroughTheSocket) {
  // result_bytes counts the serialized result object, not the file: each line feed is escaped to
  // two characters, and with keys and punctuation the 23 bytes of content make 114.
  EXPECT_EQ(call("r1", "workspace.read_file", R"({"path":"notes/readme.txt"})"),
            R"({"protocol_version":"runner-local-tools-v2","request_id":"r1","success":true,)"
            R"("result":{"bytes":23,"content":"first line\nsecond line\n","eof":true,"file_bytes":23,"offset":0,)"
            R"("path":"notes/readme.txt"},)"
            R"("audit":{"tool_name":"workspace.read_file","success":true,"result_bytes":114}})"
            "\n");
}

// The first two cases use the allowed tool and fail on their path; the third is stopped by the
// policy. All three must reach the client in the same envelope, with result_bytes 0.
TEST_F(SessionExecutor, ToolFailuresReachTheClientAsCodeMessageAndRetryable) {
  struct Case {
    std::string tool, arguments, error;
  };
  const Case cases[] = {
      {"workspace.read_file", R"({"path":".git/config"})",
       R"({"code":"path_private","message":"workspace private metadata is unavailable","retryable":false})"},
      {"workspace.read_file", R"({"path":"../x"})",
       R"({"code":"path_outside_workspace","message":"workspace path escapes the leased root","retryable":false})"},
      {"workspace.write_file", R"({"path":"x","content":""})",
       R"({"code":"tool_not_allowed","message":"local tool is disabled by the assignment policy","retryable":false})"},
  };
  int id = 0;
  for (const auto& c : cases) {
    // A failed call can consume its id too, so each case takes a new one: f1, f2, f3.
    const std::string requestID = "f" + std::to_string(++id);
    EXPECT_EQ(call(requestID, c.tool, c.arguments),
              R"({"protocol_version":"runner-local-tools-v2","request_id":")" + requestID +
                  R"(","success":false,"error":)" + c.error + R"(,"audit":{"tool_name":")" + c.tool +
                  R"(","success":false,"result_bytes":0}})" + "\n")
        << c.tool << " " << c.arguments;
  }
}

// Every command exits with the code its first argument names.
class ExitCodes final : public runnertools::CommandRunner {
 public:
  runnertools::CommandOutcome Run(const base::Context&, const runnertools::CommandSpec& spec) const override {
    // Needs at least two arguments, the second a number: {"exit", "2"} gives exit code 2.
    // Otherwise at or stoi throws.
    return {{std::stoi(spec.Argv.at(1)), "", ""}, std::nullopt};
  }
};

TEST(SessionEvidence, CollectsTheLastRunOfEachCommandAfterClose) {
  testkit::TempDir dir;
  testkit::GitRepo repo(dir.join("repo"));
  // The commit id is kept to compare with the head_oid of each evidence entry.
  const std::string head = repo.commitFile("a.txt", "a\n");
  runnertools::Policy policy;
  policy.CodeExecEnabled = true;
  policy.ShellExecEnabled = true;
  // A Git tool gives the executor the Git directory the evidence reads.
  policy.AllowedTools = {{"workspace.run_command", true}, {"test.run", true}, {"git.status", true}};
  policy.ProfileDigest = "profile-digest";
  policy.CommandCatalogDigest = "catalog-digest";
  for (const auto& [id, code] : {std::pair{"unit", "0"}, std::pair{"lint", "2"}}) {
    policy.ProfileCommands[id] = {.command_id = id,
                                  .argv = {"exit", code},
                                  .command_class = "test",
                                  .timeout_seconds = 60,
                                  .max_output_bytes = 1024};
  }
  auto session = MUST(Session::start(base::Context::background(), {.ControlRoot = dir.join("control"),
                                                                   .ExecutionIdentity = "exec-evidence",
                                                                   .WorkspaceRoot = repo.dir(),
                                                                   .Policy = policy,
                                                                   .CommandRunner = std::make_shared<ExitCodes>()}));
  EXPECT_EQ(session->validationEvidence().size(), 0u);
  int n = 0;
  // unit runs twice, through two different tools, and lint once between them, so three calls must
  // leave two entries.
  for (const char* call : {R"("tool_name":"test.run","arguments":{"command_id":"unit"})",
                           R"("tool_name":"workspace.run_command","arguments":{"command_id":"lint"})",
                           R"("tool_name":"workspace.run_command","arguments":{"command_id":"unit"})"}) {
    const std::string answer = callOnce(
        session->socketPath(), R"({"protocol_version":"runner-local-tools-v2","request_id":"e)" + std::to_string(++n) +
                                   R"(","authorization":")" + session->authorization() + R"(",)" + call + "}\n");
    // Holds for lint as well: a command that exits with 2 is still a successful tool call, and its
    // failure shows only in the evidence.
    EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;
  }
  ASSERT_TRUE(session->close());

  // Read after close, so the evidence must outlive the serving of the socket.
  const auto evidence = session->validationEvidence();
  ASSERT_EQ(evidence.size(), 2u);
  // lint comes first although unit was run first, so entries don't follow the order of first runs.
  EXPECT_EQ(evidence[0].command_id, "lint");
  EXPECT_EQ(evidence[0].profile_digest, "profile-digest");
  EXPECT_EQ(evidence[0].command_catalog_digest, "catalog-digest");
  EXPECT_EQ(evidence[0].head_oid, head);
  EXPECT_EQ(evidence[0].exit_code, 2);
  // passed follows the exit code: false for lint's 2, true for unit's 0.
  EXPECT_FALSE(evidence[0].passed);
  EXPECT_EQ(evidence[1].command_id, "unit");
  EXPECT_TRUE(evidence[1].passed);
  EXPECT_EQ(evidence[1].head_oid, head);
}

TEST_F(SessionExecutor, CloseEndsServingTheWorkspace) {
  // Copied before close, so the check below doesn't depend on what the session keeps afterwards.
  const std::string path = session_->socketPath();
  EXPECT_TRUE(session_->close().has_value());
  // A real file mode is never negative, so -1 shows that no entry is left at the socket path.
  EXPECT_EQ(testkit::fileMode(path), -1);
}

}  // namespace
