/*
 * Drives a broker's Initialize against a scripted control plane and checks the registration
 * request, the stored row, the executor key file and the error text. Each test first arranges the
 * state left by an earlier run: a saved row, queued register replies or a staged key. It then
 * builds the broker and starts it, so replies and stored rows must be in place before that call.
 * Key rotation spans two places, the row in the store and the identity file with its ".next"
 * sibling, and the later tests check that both agree after success, failure or an interruption.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "runner/executor_identity.h"
#include "runner/broker/broker.h"
#include "runner/broker/broker_fixture.h"

namespace {

using namespace brokertest;

// Lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. It
// carries no anchors because RE2::FullMatch already requires the whole string to match.
const std::string kUUIDForm = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

using BrokerStartTest = BrokerFixture;

// A start with an empty store: no token is sent, since none is stored yet, and the one from the
// reply ends up in the row.
TEST_F(BrokerStartTest, FirstRegistrationBindsWorkersAndSavesTheRow) {
  auto b = broker(workers());
  ASSERT_TRUE(b);
  auto started = b->Initialize(ctx());
  ASSERT_TRUE(started) << started.error().text();

  auto registers = control->registers();
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].runner_group_uuid, "group-1");
  EXPECT_EQ(registers[0].executor_key, executorKey);
  EXPECT_EQ(registers[0].control_token, "");
  EXPECT_EQ(registers[0].protocol_version, "v2");
  EXPECT_EQ(registers[0].software_version, "1.2.3");
  // The vectors are compared element by element, so order counts: a new capability has to be added
  // here at its alphabetical place.
  EXPECT_EQ(registers[0].capabilities,
            (std::vector<std::string>{"arch-amd64", "coding-artifact-retention-v1", "local-git-retention-v1",
                                      "runner-outbox-retention-v1", "workspace-probe-v1"}));
  EXPECT_EQ(registers[0].max_concurrency, 2);

  // The journal fixes both the order of the binds and their arguments. They carry instance-1 and
  // the control token, values that come from the registration reply, so binding can't happen
  // before registering.
  EXPECT_EQ(journal->all(), (std::vector<std::string>{"publisher.bind agent-1 instance-1",
                                                      "artifacts.bind instance-1",
                                                      "cleanup.bind instance-1 agent-1 " + kToken}));
  auto row = meta();
  EXPECT_EQ(row.ExecutorKey, executorKey);
  EXPECT_EQ(row.OrganizationUUID, "org-1");
  EXPECT_EQ(row.RunnerGroupUUID, "group-1");
  EXPECT_EQ(row.RunnerInstanceUUID, "instance-1");
  EXPECT_FALSE(row.DrainRequested);
  EXPECT_EQ(row.ControlToken, kToken);
  EXPECT_FALSE(b->isDraining());
}

// With no agent in the identity, the instance UUID fills the agent's place too, which is why the
// publisher's bind shows instance-1 twice.
TEST_F(BrokerStartTest, AUserCredentialDeliversUnderTheInstance) {
  control->identity.AgentUUID = "";
  auto b = broker(workers());
  ASSERT_TRUE(b->Initialize(ctx()));
  EXPECT_EQ(journal->all()[0], "publisher.bind instance-1 instance-1");
}

// Each case breaks one step of the start and expects the exact "code: message" text, so rewording
// an error in the broker fails here.
TEST_F(BrokerStartTest, RefusedStarts) {
  struct Case {
    std::string name;
    std::function<void(BrokerStartTest&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"another executor's state",
       [](BrokerStartTest& t) { ASSERT_TRUE(t.store->saveMeta(ctx(), {.ExecutorKey = "someone-else"})); },
       "executor_key_mismatch: runner state belongs to another executor identity"},
      {"another group",
       [](BrokerStartTest& t) {
         auto reply = registerAnswer();
         reply.runner_group_uuid = "group-2";
         t.control->registerReplies.push_back(reply);
       },
       "registration_group_mismatch: registration returned another runner group"},
      {"no control token anywhere",
       [](BrokerStartTest& t) { t.control->registerReplies.push_back(registerAnswer("instance-1", "")); },
       "registration_contract_mismatch: runner registration returned no control token"},
      // The identity lookup's refusal names its direct cause, for the
      // operator's "Error:" line.
      {"identity unavailable", [](BrokerStartTest& t) { t.control->whoamiError = unavailable(); },
       "control_plane_unavailable: control-plane workflow is unavailable: connection refused"},
      {"registration refused",
       [](BrokerStartTest& t) { t.control->registerReplies.push_back(base::fail(rejected("no"))); },
       "control_plane_rejected: control-plane workflow failed: no"},
      {"publisher refuses the identity",
       [](BrokerStartTest& t) { t.publisher->bindError = base::Error("bad"); },
       "git_delivery_identity_invalid: trusted Git delivery could not bind its broker identities"},
      {"artifact janitor refuses the instance",
       [](BrokerStartTest& t) { t.artifactJanitor->bindError = base::Error("bad"); },
       "coding_artifact_janitor_identity_invalid: artifact janitor could not bind to the runner instance"},
      {"cleanup janitor refuses the authority",
       [](BrokerStartTest& t) { t.cleanupJanitor->bindError = base::Error("bad"); },
       "delivery_cleanup_janitor_authority_invalid: local Git cleanup could not bind registered runner authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // An ASSERT that fails inside arrange only leaves the lambda, not this test; the case then
    // goes on and usually shows up as a wrong error text below.
    c.arrange(*this);
    auto b = broker(workers());
    ASSERT_TRUE(b);
    auto started = b->Initialize(ctx());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    // Nothing after a refused start reaches the row.
    EXPECT_EQ(meta().RunnerInstanceUUID, "");
  }
}

// A reply without a token is accepted here because the row already holds one; the same reply with
// nothing stored is refused in RefusedStarts.
TEST_F(BrokerStartTest, KeepsTheStoredTokenWhenTheReplyHasNone) {
  ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = executorKey, .ControlToken = kToken}));
  control->registerReplies.push_back(registerAnswer("instance-1", ""));
  auto b = broker();
  ASSERT_TRUE(b->Initialize(ctx()));
  EXPECT_EQ(control->registers()[0].control_token, kToken);
  EXPECT_EQ(meta().ControlToken, kToken);
}

TEST_F(BrokerStartTest, ResumesOnlyItsOwnDrain) {
  struct Case {
    std::string storedReason;
    bool resumed;
  };
  // An empty stored reason counts as the runner's own drain, just like "local shutdown". The
  // operator's drain must survive a restart, with its reason intact.
  const Case cases[] = {{"local shutdown", true}, {"", true}, {"operator requested drain", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storedReason);
    reset();
    ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = executorKey,
                                        .DrainRequested = true,
                                        .DrainReason = c.storedReason,
                                        .ControlToken = kToken}));
    control->registerReplies.push_back(registerAnswer("instance-1", "", true));
    auto b = broker();
    auto started = b->Initialize(ctx());
    ASSERT_TRUE(started) << started.error().text();

    auto resumes = control->resumes();
    auto row = meta();
    if (c.resumed) {
      ASSERT_EQ(resumes.size(), 1u);
      EXPECT_EQ(resumes[0].runner_instance_uuid, "instance-1");
      // The register reply carried no token, so the one sent with the resume can only be the
      // stored one.
      EXPECT_EQ(resumes[0].control_token, kToken);
      EXPECT_FALSE(b->isDraining());
      EXPECT_FALSE(row.DrainRequested);
      EXPECT_EQ(row.DrainReason, "");
    } else {
      EXPECT_TRUE(resumes.empty());
      EXPECT_TRUE(b->isDraining());
      EXPECT_TRUE(row.DrainRequested);
      EXPECT_EQ(row.DrainReason, c.storedReason);
    }
    EXPECT_EQ(row.ControlToken, kToken);
  }
}

// The two queued replies are used in order: the old key with its token is refused as terminal,
// then a fresh key registers as instance-2.
TEST_F(BrokerStartTest, TerminalRefusalRotatesTheExecutorKey) {
  ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = executorKey, .ControlToken = kToken}));
  control->registerReplies.push_back(base::fail(terminalRefusal()));
  control->registerReplies.push_back(registerAnswer("instance-2", kNewToken));
  auto b = broker();
  auto started = b->Initialize(ctx());
  ASSERT_TRUE(started) << started.error().text();

  auto registers = control->registers();
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[0].executor_key, executorKey);
  EXPECT_EQ(registers[0].control_token, kToken);
  const std::string rotated = registers[1].executor_key;
  EXPECT_TRUE(RE2::FullMatch(rotated, kUUIDForm)) << rotated;
  EXPECT_NE(rotated, executorKey);
  // The old token goes with the old identity, so the fresh key registers without one, as on a
  // first start.
  EXPECT_EQ(registers[1].control_token, "");

  EXPECT_EQ(testkit::readFile(identityFile()), rotated + "\n");
  // The ".next" file holds the new key only while a rotation is under way; a finished one leaves
  // just the identity file.
  EXPECT_FALSE(base::fileExists(identityFile() + ".next"));
  auto row = meta();
  EXPECT_EQ(row.ExecutorKey, rotated);
  EXPECT_EQ(row.RunnerInstanceUUID, "instance-2");
  EXPECT_EQ(row.ControlToken, kNewToken);
  EXPECT_EQ(loggedCount("runner instance refused as terminal; taking a fresh executor identity: "
                        "control_plane_rejected: control-plane workflow failed: runner instance is Not "
                        "Heartbeat-Eligible"),
            1u);
}

// The environment variable pins the key, so the same terminal refusal that rotates it above ends
// the start instead, with file, row and token untouched.
TEST_F(BrokerStartTest, PinnedKeyIsNeverRotated) {
  setenv("QUARNEL_EXECUTOR_KEY", executorKey.c_str(), 1);
  ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = executorKey, .ControlToken = kToken}));
  control->registerReplies.push_back(base::fail(terminalRefusal()));
  auto b = broker();
  auto started = b->Initialize(ctx());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "runner_instance_terminal: runner instance is terminal and its identity is pinned by the platform");
  EXPECT_EQ(testkit::readFile(identityFile()), executorKey + "\n");
  EXPECT_EQ(meta().ExecutorKey, executorKey);
  EXPECT_EQ(meta().ControlToken, kToken);
}

TEST_F(BrokerStartTest, FailedRowWriteKeepsTheOldKeyInTheFile) {
  ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = executorKey, .ControlToken = kToken}));
  control->registerReplies.push_back(base::fail(terminalRefusal()));
  // The row write of the rotation is the next store call.
  control->onRegister = [this] { store->close(); };
  auto b = broker();
  auto started = b->Initialize(ctx());
  ASSERT_FALSE(started);
  EXPECT_EQ(testkit::readFile(identityFile()), executorKey + "\n");
  EXPECT_FALSE(base::fileExists(identityFile() + ".next"));
  // A count of one shows that the new key is never registered unless the row has taken it first.
  EXPECT_EQ(control->registers().size(), 1u);
}

// A stop between the steps of a rotation: the next start settles it either
// way and comes up under the key the row holds.
TEST_F(BrokerStartTest, StartsAfterAStopInTheMiddleOfARotation) {
  struct Case {
    std::string name;
    bool rowTookTheNewKey;
  };
  for (const Case& c : {Case{"stopped before the row write", false}, Case{"stopped after the row write", true}}) {
    SCOPED_TRACE(c.name);
    reset();
    const std::string newKey = *runner::randomUUID();
    ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = executorKey, .ControlToken = kToken}));
    auto staged = runner::stageExecutorKey(identityDir(), executorKey, newKey);
    ASSERT_TRUE(staged && *staged);
    if (c.rowTookTheNewKey) {
      // This write names no token, so the row holds the new key with an empty one, as the
      // expectation on the register call below relies on.
      ASSERT_TRUE(store->saveMeta(ctx(), {.ExecutorKey = newKey}));
    }

    // What `runner serve` does at start: the key comes from the file.
    auto key = runner::EnsureExecutorKey(identityDir());
    ASSERT_TRUE(key);
    // Staging leaves the identity file alone, so the broker is configured with the old key in both
    // cases, even where the row already holds the new one.
    EXPECT_EQ(*key, executorKey);
    auto cfg = config();
    cfg.ExecutorKey = *key;
    auto b = broker(cfg);
    auto started = b->Initialize(ctx());
    ASSERT_TRUE(started) << started.error().text();

    // The row decides. Stopped before its write, the old key registers with its token and the
    // staged key is dropped; stopped after it, the new key registers without a token and moves
    // into the identity file.
    const std::string want = c.rowTookTheNewKey ? newKey : executorKey;
    EXPECT_EQ(control->registers().at(0).executor_key, want);
    EXPECT_EQ(control->registers().at(0).control_token, c.rowTookTheNewKey ? "" : kToken);
    EXPECT_EQ(testkit::readFile(identityFile()), want + "\n");
    EXPECT_FALSE(base::fileExists(identityFile() + ".next"));
    EXPECT_EQ(meta().ExecutorKey, want);
  }
}

}  // namespace
