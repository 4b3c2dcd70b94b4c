// `runner serve` publishing a delivery attempt to a bare remote on disk, as
// an operator runs it, against the fake workflow API as its own process.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_record.h"
#include "runnerprotocol/worker_fixtures.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/serve.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A repository registered with a delivery binding whose remote is a bare
// repository beside it, and the fake offering one attempt for its branch.
struct DeliveryRun {
  // Declared first because work and bare take their paths from it, and so destroyed last, after
  // serve and fake.
  testkit::TempDir dir;
  testkit::GitRepo work{dir.join("repos/work")};
  std::string bare = dir.join("remote.git");
  std::string head;
  std::unique_ptr<testkit::FakeWorkflowProcess> fake;
  std::unique_ptr<testkit::BackgroundProcess> serve;

  // Makes two commits and puts feature/one on the second, whose object id head keeps for the tests
  // to compare with.
  DeliveryRun() {
    work.commitFile("a.txt", "one\n");
    head = work.commitFile("a.txt", "two\n");
    work.git({"branch", "feature/one", head});
    work.git({"config", "talvendo.repositoryFingerprint", "fp-1"});
    // The remote starts without any branch, so feature/one can appear there only through a push.
    testkit::runGitIn(dir.str(), {"init", "--quiet", "--bare", bare});
    work.git({"remote", "add", "origin", bare});
    // Runs before the fake exists, hence env() without a URL. The key and remote given here form
    // the binding: the claims serve sends later carry key-1 as broker_binding_key.
    const auto added =
        testkit::runBinary({"runner", "repositories", "add", "repo-1", work.dir(), "--allowed-root", dir.join("repos"),
                            "--delivery-binding-key", "key-1", "--delivery-remote", "origin"},
                           {.env = env()});
    // A failed registration is recorded but does not end the constructor, since googletest's fatal
    // assertions cannot be used in one.
    EXPECT_EQ(added.exitCode, 0) << added.err;
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& url = "") const {
    return testkit::commandEnvironment(dir.join("config"), url);
  }
  void start(const std::vector<std::string>& extra = {}) {
    // The fixture's attempt is pointed at the commit made by the constructor, so that the head
    // asked for is one this repository holds.
    auto attempt = worker_fixtures::attempt();
    attempt.requested_head_oid = head;
    attempt.binding->provider = "local";
    Json script = testkit::instanceScript();
    for (const char* type :
         {"ticket.git-delivery.push-record", "ticket.git-delivery.publish-confirm", "ticket.git-delivery.fail"}) {
      script[type] = {{"states", {{{"state_name", "completed"}, {"state_data", Json::object()}}}}};
    }
    Json claimed = Json::parse(*base::json::encode(runnerprotocol::GitDeliveryClaimNextOutput{attempt, true}));
    // The script is fixed, so each claim is offered this same attempt again, also after it was
    // published.
    script["ticket.git-delivery.claim-next"] = {{"states", {{{"state_name", "completed"}, {"state_data", claimed}}}}};
    fake = std::make_unique<testkit::FakeWorkflowProcess>(dir.str(), script);
    ASSERT_FALSE(fake->url().empty());
    // Uses the same config directory as the registration, which is how serve knows repo-1 and its
    // binding.
    auto vars = env(fake->url());
    std::vector<std::string> argv = {
        testkit::binaryPath(), "runner",           "serve", "--group", "group-1", "--allowed-root",
        dir.join("repos"),     "--claim-interval", "50ms",  "-v"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    serve = std::make_unique<testkit::BackgroundProcess>(argv, testkit::environmentWith(vars), dir.join("serve.log"));
  }
  std::vector<Json> starts(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& start : fake->starts(type)) out.push_back(start["initial_data"]);
    return out;
  }
  bool waitForStart(const std::string& type) const { return fake->waitForStart(type); }
  // The fake outlives the runner, so calls the runner makes while it shuts down still find a
  // server. No exit within 20 seconds fails the check just as a non-zero status does.
  void stop() {
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait(20s), 0) << testkit::readFile(dir.join("serve.log"));
    fake->stop();
  }
};

TEST(RunnerServeDelivery, PublishesTheClaimedHeadAndConfirmsIt) {
  DeliveryRun run;
  run.start();
  // Waiting for the confirm rather than the push record lets the whole delivery finish before the
  // runner is stopped.
  ASSERT_TRUE(run.waitForStart("ticket.git-delivery.publish-confirm"))
      << testkit::readFile(run.dir.join("serve.log"));
  run.stop();

  // rev-parse ends its output with a newline, which head lacks.
  EXPECT_EQ(testkit::runGitIn(run.bare, {"rev-parse", "refs/heads/feature/one"}), run.head + "\n");
  const auto pushes = run.starts("ticket.git-delivery.push-record");
  ASSERT_EQ(pushes.size(), 1u);  // later claims of the same attempt find the head and only confirm
  EXPECT_EQ(pushes[0]["outcome"], "pushed");
  EXPECT_EQ(pushes[0]["native_push_ref"], "refs/heads/feature/one");
  const auto confirms = run.starts("ticket.git-delivery.publish-confirm");
  EXPECT_EQ(confirms[0]["observed_remote_oid"], run.head);
  EXPECT_EQ(confirms[0]["verifier_uuid"], "instance-1");

  const auto registered = run.starts("runner.instance-register");
  ASSERT_FALSE(registered.empty());
  const auto caps = registered[0]["capabilities"].get<std::vector<std::string>>();
  for (const char* cap :
       {"trusted-git-delivery-v1", "github-repository-scoped-git-credential-v1", "published-git-ref-retention-v1"}) {
    EXPECT_NE(std::find(caps.begin(), caps.end(), cap), caps.end()) << cap;
  }
  const auto claims = run.starts("ticket.git-delivery.claim-next");
  ASSERT_FALSE(claims.empty());
  EXPECT_EQ(claims[0]["broker_binding_key"], "key-1");
}

// In delivery-only mode too.
TEST(RunnerServeDelivery, RefusedPushIsReportedAsClassifiedFailure) {
  DeliveryRun run;
  // Git runs pre-receive in the remote before any ref is updated; a non-zero exit refuses the
  // whole push, and what the hook writes to standard error reaches the pushing side. The text
  // imitates GitHub's protected-branch refusal. The mode makes the hook executable, without which
  // Git would ignore it.
  testkit::writeFile(run.bare + "/hooks/pre-receive",
                     "#!/bin/sh\necho 'error: GH006: Protected branch update failed.' >&2\nexit 1\n", 0755);
  run.start({"--delivery-only"});
  ASSERT_TRUE(run.waitForStart("ticket.git-delivery.fail")) << testkit::readFile(run.dir.join("serve.log"));
  run.stop();

  const auto failed = run.starts("ticket.git-delivery.fail")[0];
  EXPECT_EQ(failed["failure_class"], "policy");
  EXPECT_EQ(failed["retryable"], false);
  EXPECT_EQ(failed["evidence"]["code"], "push_declined_by_remote_policy");
  EXPECT_EQ(failed["required_action"]["owner"], "repository_owner");
  // A push record stands for a push that went through, so a refused one leaves none.
  EXPECT_TRUE(run.starts("ticket.git-delivery.push-record").empty());
  EXPECT_NE(testkit::readFile(run.dir.join("serve.log")).find("Git delivery deferred"), std::string::npos);
}

}  // namespace
