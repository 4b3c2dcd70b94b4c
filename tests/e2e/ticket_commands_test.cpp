// The ticket, ticket work and vw commands of the built binary against the
// fake workflow API run as its own process: exit codes, output, and what
// reached the platform.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using testkit::runBinary;

// Each test gets its own temporary directory, which holds the configuration, the repositories and
// the file of recorded starts. Nothing runs until startFake is called. The directory is declared
// before the fake, so the fake is destroyed first, while its directory still exists.
class DeveloperCommandsBinary : public ::testing::Test {
 protected:
  // Starts the fake with the script; returns the environment that names it.
  std::map<std::string, std::optional<std::string>> startFake(const std::string& script) {
    // Malformed script text makes parse throw, which fails the test. On a second call the new fake
    // is built before the assignment destroys the previous one.
    fake_ = std::make_unique<testkit::FakeWorkflowProcess>(dir.str(), nlohmann::json::parse(script));
    EXPECT_FALSE(fake_->url().empty());
    // The values are optional so that a test can put nullopt in place of one, as VWExitCodes does
    // with the API key.
    return {{"XDG_CONFIG_HOME", dir.join("config")},
            {"QUARNEL_API_KEY", "api-key-1"},
            {"QUARNEL_WORKFLOW_API_BASE_URL", fake_->url()}};
  }
  // Stops the fake and returns the starts it recorded.
  std::string recordedStarts() {
    // The fake is a process of its own, so it is ended before its file is read. startFake must
    // have run first, because the pointer is null until then.
    fake_->stop();
    return testkit::readFile(dir.join("starts.jsonl"));
  }

  testkit::TempDir dir;

 private:
  std::unique_ptr<testkit::FakeWorkflowProcess> fake_;
};

TEST_F(DeveloperCommandsBinary, TicketSearchPrintsTheStateData) {
  auto env = startFake(R"({"ticket.search":{"states":[{"state_name":"completed","state_data":{"tickets":[]}}]}})");
  // The single argument "open,closed" has to reach the platform as an array of two statuses.
  auto r = runBinary({"ticket", "search", "--status", "open,closed"}, {.env = env});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only the state_data object is printed, indented by two spaces; the state_name around it is
  // left out.
  EXPECT_EQ(r.out, "{\n  \"tickets\": []\n}\n");
  // The whole file is compared, so a second start or another key order would fail too. The command
  // line gives no limit, sort or hydrate, so the values here are the command's defaults. The
  // bearer token is the key from the environment.
  EXPECT_EQ(recordedStarts(),
            "{\"workflow_type\":\"ticket.search\",\"initial_data\":{\"hydrate\":false,\"limit\":20,"
            "\"organization_uuid\":\"org-1\",\"sort\":\"priority\",\"status\":[\"open\",\"closed\"]},"
            "\"triggered_by\":\"sabrel:ticket-search\",\"bearer_token\":\"api-key-1\"}\n");
}

TEST_F(DeveloperCommandsBinary, TicketWorkNeverRunsAGitFromTheWorktree) {
  testkit::GitRepo repo(dir.join("repo"));
  // The commit gives the repository a HEAD to report.
  repo.commitFile("a.txt", "one\n");
  // A program named git in the worktree, which --repo "." would find
  // through a relative PATH entry.
  testkit::writeFile(repo.dir() + "/git", "#!/bin/sh\ntouch " + dir.join("planted-git-ran") + "\nexit 1\n", 0755);
  // The last_sequence of 7 leads to the 8 expected from begin, and "matches": false is what makes
  // verify fail below.
  auto env =
      startFake(R"({"git.repository.register":{"states":[{"state_data":{"repository":{"repository_uuid":"r-1"}}}]},)"
                R"("ticket.git-work.begin":{"states":[{"state_data":{"work":{"work_uuid":"w-1","last_sequence":7}}}]},)"
                R"("ticket.git-work.observe":{"states":[{"state_data":{"work":{"seen":true}}}]},)"
                R"("ticket.git-work.reconcile":{"states":[{"state_data":{"matches":false}}]}})");
  auto begin = runBinary({"ticket", "work", "begin", "--ticket", "t-1"}, {.env = env, .dir = repo.dir()});
  ASSERT_EQ(begin.exitCode, 0) << begin.err;
  EXPECT_NE(begin.out.find("\"sequence\": 8"), std::string::npos) << begin.out;
  // The record that begin leaves in the .git directory must be readable and writable by its owner
  // alone.
  EXPECT_EQ(testkit::fileMode(repo.dir() + "/.git/talvendo/work.json"), 0600);
  auto verify = runBinary({"ticket", "work", "verify"}, {.env = env, .dir = repo.dir()});
  EXPECT_EQ(verify.exitCode, 1);
  // A failed verification still prints its report on standard output; the reason goes to standard
  // error.
  EXPECT_TRUE(verify.out.starts_with("{\n  \"local\": {")) << verify.out;
  EXPECT_EQ(verify.err, "Error: verification failed: local HEAD is not the Talvendo-acknowledged HEAD\n");

  // A relative PATH entry ahead of the system's directories is passed over.
  env["PATH"] = ".:/usr/local/bin:/usr/bin:/bin";
  auto dotFirst = runBinary({"ticket", "work", "verify"}, {.env = env, .dir = repo.dir()});
  EXPECT_EQ(dotFirst.exitCode, 1);
  // The planted program exits 1 without output, so the same message as before shows that a working
  // git was found further along the PATH.
  EXPECT_EQ(dotFirst.err, verify.err);
  // One marker file covers all three runs, begin included.
  EXPECT_FALSE(std::filesystem::exists(dir.join("planted-git-ran")));
}

// Only a state_name or terminal_status of exactly "failed" is a failure of
// these commands: a cancelled state, another case, or state data naming an
// error type prints its data and exits 0.
TEST_F(DeveloperCommandsBinary, OnlyAStateNamedFailedFailsTheCommand) {
  struct Case {
    const char* stateName;
    const char* terminalStatus;
    bool failed;
  };
  // The last two rows separate the two fields: "done"/"failed" fails through terminal_status
  // alone, and "failed"/"success" through state_name alone.
  const Case cases[] = {
      {"cancelled", "cancelled", false}, {"FAILED", "FAILED", false}, {"completed", "success", false},
      {"failed", "failed", true},        {"done", "failed", true},    {"failed", "success", true},
  };
  // One definition serves every row; its directory name is what --target selects.
  std::filesystem::create_directories(dir.join("vw/definitions/x"));
  testkit::writeFile(dir.join("vw/definitions/x/definition.json"), "{\"steps\":[]}\n");
  for (const auto& c : cases) {
    const std::string row = std::string(c.stateName) + "/" + c.terminalStatus;
    // The row's state, with state data that names an error type, answers the
    // first workflow of each command; the others complete.
    const auto rowState = [&](nlohmann::json data) {
      // The data is a parameter taken by value, so each command's answer gets its own error_type.
      // This JSON type sorts its keys, which puts error_type ahead of tickets and repository in
      // the texts expected below.
      data["error_type"] = "quota";
      return nlohmann::json{
          {"states",
           {{{"state_name", c.stateName}, {"terminal_status", c.terminalStatus}, {"state_data", std::move(data)}}}}};
    };
    const nlohmann::json script = {
        {"ticket.search", rowState({{"tickets", nlohmann::json::array()}})},
        {"git.repository.register", rowState({{"repository", {{"repository_uuid", "r-1"}}}})},
        {"ticket.git-work.begin", {{"states", {{{"state_data", {{"work", {{"work_uuid", "w-1"}}}}}}}}}},
        {"ticket.git-work.observe", {{"states", {{{"state_data", {{"work", nlohmann::json::object()}}}}}}}},
        {"composition.validate", rowState({{"passed", true}})},
    };
    // Each row replaces the fake of the row before, so no earlier script can answer.
    auto env = startFake(script.dump());
    // The pointer difference is the row's index, giving repo-0 to repo-5. A new repository for
    // each row keeps out any work record left by an earlier begin.
    testkit::GitRepo repo(dir.join("repo-" + std::to_string(&c - cases)));
    repo.commitFile("a.txt", "one\n");

    auto search = runBinary({"ticket", "search"}, {.env = env});
    auto begin = runBinary({"ticket", "work", "begin", "--ticket", "t-1"}, {.env = env, .dir = repo.dir()});
    auto validate = runBinary({"vw", "validate", "--dir", dir.join("vw"), "--target", "x"}, {.env = env});
    if (c.failed) {
      EXPECT_EQ(search.exitCode, 1) << row;
      EXPECT_EQ(search.err, "Error: ticket.search failed: map[error_type:quota tickets:[]]\n") << row;
      EXPECT_EQ(search.out, "") << row;
      // The first workflow of begin already fails here, so the error names the registration and
      // not ticket.git-work.begin, whose scripted answer would have succeeded.
      EXPECT_EQ(begin.exitCode, 1) << row;
      EXPECT_EQ(begin.err,
                "Error: git.repository.register failed: map[error_type:quota repository:map[repository_uuid:r-1]]\n")
          << row;
      // vw validate reports the same failed state with 12 where the ticket commands use 1, and its
      // message leaves out the state data.
      EXPECT_EQ(validate.exitCode, 12) << row;
      EXPECT_EQ(validate.err, "Error: composition.validate failed\n") << row;
      EXPECT_EQ(validate.out, "") << row;
    } else {
      EXPECT_EQ(search.exitCode, 0) << row << ": " << search.err;
      EXPECT_EQ(search.out, "{\n  \"error_type\": \"quota\",\n  \"tickets\": []\n}\n") << row;
      EXPECT_EQ(begin.exitCode, 0) << row << ": " << begin.err;
      EXPECT_NE(begin.out.find("\"work_uuid\": \"w-1\""), std::string::npos) << row << ": " << begin.out;
      EXPECT_EQ(validate.exitCode, 0) << row << ": " << validate.err;
      EXPECT_EQ(validate.out, "✓ x — valid\nAll 1 definition(s) valid.\n") << row;
    }
  }
}

TEST_F(DeveloperCommandsBinary, VWExitCodes) {
  auto env = startFake(
      R"({"data.composition.list":{"states":[{"state_data":{"compositions":[{"composition_uuid":"c-1","version":1}]}}]}})");
  // The fake lists only version 1, so asking for 5 fails on the lookup.
  auto missing = runBinary({"vw", "promote", "--target", "x", "--version", "5"}, {.env = env});
  EXPECT_EQ(missing.exitCode, 12);
  EXPECT_EQ(missing.err, "Error: composition \"x\" has no version 5\n");
  // Giving neither option is a usage error, with a code of its own.
  auto neither = runBinary({"vw", "validate"}, {.env = env});
  EXPECT_EQ(neither.exitCode, 2);
  EXPECT_EQ(neither.err, "Error: specify exactly one of --target or --all\n");
  // The fake's address stays in the environment, so the key is the only setting taken away.
  env["QUARNEL_API_KEY"] = std::nullopt;
  auto noToken = runBinary({"vw", "promote", "--target", "x"}, {.env = env});
  EXPECT_EQ(noToken.exitCode, 11);
}

}  // namespace
