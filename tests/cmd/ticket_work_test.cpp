// `ticket work` through the command tree: the persistent --repo flag, the
// printed result, and verify's result printed before its failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "remote_fixture.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"

namespace {

using fakes::Json;
using fakes::WorkflowScript;

// Gives each test a repository with one commit and scripted answers for the three workflows that
// begin goes through: register, begin and observe.
class TicketWorkCommands : public testcmd::RemoteCommandTest {
 protected:
  // The base SetUp runs first, since the scripts below are added to the environment it prepares.
  // No binding is made here; a test that needs one has to run begin itself.
  void SetUp() override {
    RemoteCommandTest::SetUp();
    head = repo.commitFile("a.txt", "one\n");
    api.script("git.repository.register",
               WorkflowScript::completed(Json{{"repository", {{"repository_uuid", "r-1"}}}}));
    // The last sequence of 2 decides the later numbers: begin observes with 3, and the syncs that
    // follow use 4 and 5.
    api.script("ticket.git-work.begin",
               WorkflowScript::completed(Json{{"work", {{"work_uuid", "w-1"}, {"last_sequence", 2}}}}));
    api.script("ticket.git-work.observe", WorkflowScript::completed(Json{{"work", {{"z", 1}, {"a", 2}}}}));
  }

  // Built from tmp, a base class member, so it is ready before SetUp commits to it.
  testkit::GitRepo repo{tmp.join("repo")};
  std::string head;
};

// Pins the whole printed text. The fields of local and binding keep a fixed order, while remote is
// the server's answer with sorted keys, so the scripted z and a come out as a and z.
TEST_F(TicketWorkCommands, BeginPrintsTheBoundState) {
  const auto r = run({"ticket", "work", "--repo", repo.dir(), "begin", "--ticket", "t-1"});
  ASSERT_EQ(r.code, 0) << r.err;
  // begin leaves the executor and worktree ids in files, and the printed ids must match them. Only
  // the first 32 characters count, so whatever follows the id in the file is ignored.
  const std::string executor = testkit::readFile(tmp.join("config/quarnel-sabrel/executor-id"));
  const std::string worktree = testkit::readFile(repo.dir() + "/.git/talvendo/worktree-id");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"local\": {\n"
            "    \"root\": \"" +
                testkit::real(repo.dir()) +
                "\",\n"
                "    \"branch_ref\": \"refs/heads/main\",\n"
                "    \"head_oid\": \"" +
                head +
                "\",\n"
                "    \"object_format\": \"sha1\",\n"
                "    \"dirty\": false\n"
                "  },\n"
                "  \"binding\": {\n"
                "    \"ticket_uuid\": \"t-1\",\n"
                "    \"repository_uuid\": \"r-1\",\n"
                "    \"work_uuid\": \"w-1\",\n"
                "    \"executor_uuid\": \"" +
                executor.substr(0, 32) +
                "\",\n"
                "    \"worktree_uuid\": \"" +
                worktree.substr(0, 32) +
                "\",\n"
                "    \"base_oid\": \"" +
                head +
                "\",\n"
                "    \"sequence\": 3\n"
                "  },\n"
                "  \"remote\": {\n"
                "    \"a\": 2,\n"
                "    \"z\": 1\n"
                "  }\n"
                "}\n");
}

// A mismatch is a failed check with a result worth reading: the local part still goes to standard
// output, without a remote part, and the exit code is 1. The same binding passes once the server
// answers that the heads match.
TEST_F(TicketWorkCommands, VerifyPrintsTheResultBeforeFailing) {
  ASSERT_EQ(run({"ticket", "work", "begin", "--repo", repo.dir(), "--ticket", "t-1"}).code, 0);
  api.script("ticket.git-work.reconcile", WorkflowScript::completed(Json{{"matches", false}}));
  auto r = run({"ticket", "work", "verify", "--repo", repo.dir()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("{\n  \"local\": {")) << r.out;
  EXPECT_EQ(r.out.find("\"remote\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Error: verification failed: local HEAD is not the Talvendo-acknowledged HEAD\n");

  api.script("ticket.git-work.reconcile", WorkflowScript::completed(Json{{"matches", true}}));
  r = run({"ticket", "work", "verify", "--repo", repo.dir()});
  EXPECT_EQ(r.code, 0) << r.err;
}

// True when some process waits for a lock on the file with this inode.
bool lockWaited(ino_t inode) {
  // In /proc/locks a waiting request is marked with "->", and the inode is the last part of a
  // colon-separated field. The colon and the space around the number make it match whole: inode 12
  // is found in ":12 " but not in ":112 ".
  std::istringstream locks(testkit::readFile("/proc/locks"));
  const std::string inodeField = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inodeField) != std::string::npos) return true;
  }
  return false;
}

// Two syncs of one worktree in two processes, the first held at its
// observation: the second must wait for it, then send the next sequence
// with a key of its own, and the binding ends confirmed with no pending.
TEST_F(TicketWorkCommands, ConcurrentSyncsNeverReuseASequence) {
  ASSERT_EQ(run({"ticket", "work", "begin", "--repo", repo.dir(), "--ticket", "t-1"}).code, 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> observed = 0;
  WorkflowScript held;
  // Holds the first observation made after this script is installed, which is the first sync's
  // because begin has already observed. The counter is atomic since answers may be produced on
  // different threads, and the future is captured by copy so that the callback has its own handle.
  held.respond = [&, released](const Json&) {
    if (observed++ == 0) released.wait();
    return std::vector<fakes::FakeState>{{"completed", true, "success", Json{{"work", Json::object()}}}};
  };
  api.script("ticket.git-work.observe", held);
  repo.commitFile("b.txt", "two\n");
  // The syncs run as separate processes and take their settings from these variables, as the named
  // config file doesn't exist. XDG_CONFIG_HOME is the directory where begin stored the executor
  // id, so both syncs act as the same executor.
  const std::map<std::string, std::optional<std::string>> env = {
      {"QUARNEL_CONFIG", tmp.join("missing/config.json")},
      {"QUARNEL_WORKFLOW_API_BASE_URL", api.url()},
      {"QUARNEL_API_KEY", "tok"},
      {"XDG_CONFIG_HOME", tmp.join("config")}};
  auto sync = [&] { return testkit::runBinary({"ticket", "work", "sync", "--repo", repo.dir()}, {.env = env}); };

  auto first = std::async(std::launch::async, sync);
  // The two starts are the one from begin and the one from the first sync. Once the second has
  // arrived, the first sync is inside its observation and holds the lock.
  ASSERT_TRUE(api.waitForStarts("ticket.git-work.observe", 2, std::chrono::minutes(2)));
  // The inode of the lock file is what lockWaited looks for, so it must be read before the second
  // sync starts.
  struct stat lockFile {};
  ASSERT_EQ(::stat((repo.dir() + "/.git/talvendo/work.json.lock").c_str(), &lockFile), 0);
  auto second = std::async(std::launch::async, sync);
  // Until the second either waits on the binding or (wrongly) observes too.
  while (!lockWaited(lockFile.st_ino) && api.starts("ticket.git-work.observe").size() < 3) std::this_thread::yield();
  // Still two starts, so the loop ended because the second sync is blocked on the lock.
  EXPECT_EQ(api.starts("ticket.git-work.observe").size(), 2u);
  // Must come before the get calls: the first sync can't finish until it is released, nor the
  // second until the first lets go of the lock.
  release.set_value();
  const auto a = first.get(), b = second.get();
  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(b.exitCode, 0) << b.err;

  const auto starts = api.starts("ticket.git-work.observe");
  ASSERT_EQ(starts.size(), 3u);
  // Index 0 is begin's observation with sequence 3. The second sync has to read the binding after
  // it gets the lock, otherwise it would send 4 again.
  EXPECT_EQ(starts[1].initialData["sequence"], 4);
  EXPECT_EQ(starts[2].initialData["sequence"], 5);
  EXPECT_NE(starts[1].initialData["idempotency_key"], starts[2].initialData["idempotency_key"]);
  const Json binding = Json::parse(testkit::readFile(repo.dir() + "/.git/talvendo/work.json"));
  EXPECT_EQ(binding["sequence"], 5);
  EXPECT_FALSE(binding.contains("pending"));
}

TEST_F(TicketWorkCommands, FailuresAndTheirExitCodes) {
  testkit::TempDir plain;
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string err;
  };
  // No begin has run in this test, so sync finds no binding. deliver has none either, yet it
  // reports the empty policy, which shows that the flag is checked first.
  const Case cases[] = {
      {{"ticket", "work", "sync", "--repo", repo.dir()},
       1,
       "Error: no ticket work binding; run quarnel-sabrel ticket work begin\n"},
      {{"ticket", "work", "begin", "--repo", repo.dir(), "--ticket", ""}, 1, "Error: ticket_uuid is required\n"},
      {{"ticket", "work", "deliver", "--repo", repo.dir(), "--policy", ""},
       1,
       "Error: a repository delivery policy UUID is required; list the active versions with the "
       "ticket.repository-policy.list workflow\n"},
      {{"ticket", "work", "status", "extra"},
       1,
       "Error: unknown command \"extra\" for \"quarnel-sabrel ticket work status\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.argv);
    EXPECT_EQ(r.code, c.code) << c.argv[2];
    EXPECT_EQ(r.err, c.err) << c.argv[2];
  }
  auto r = run({"ticket", "work", "status", "--repo", plain.str()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: not a Git worktree: ")) << r.err;

  // Left until the end because the runs above need a working configuration to reach their own
  // errors. The code changes from 1 to 10.
  breakConfiguration();
  r = run({"ticket", "work", "status", "--repo", repo.dir()});
  EXPECT_EQ(r.code, 10);
  EXPECT_TRUE(r.err.starts_with("Error: config: ")) << r.err;
}

}  // namespace
