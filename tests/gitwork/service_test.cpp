// Ticket work over real repositories against the loopback workflow API:
// what each operation sends, what the binding file holds afterwards, and
// that observations survive refusals unchanged.
#include "gitwork/service.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "base/process.h"
#include "fakes/workflow_api.h"
#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace {

using fakes::FakeState;
using fakes::Json;
using fakes::WorkflowScript;
using testkit::ctx;

// SHA-256 of the parts joined by 0x1F, computed by the system's sha256sum.
std::string shellDigest(const std::vector<std::string>& parts) {
  // Serves as a second implementation for the keys under test: the expected digest comes from a
  // child shell, not from the project's own hashing, so a mistake in the joining or hashing there
  // can't cancel itself out here.
  base::ProcessOptions p;
  // The final "sh" fills $0, so the parts start at $1 and `for p` visits each one. sep is empty on
  // the first pass and \037 (octal for 0x1F) afterwards, which puts a separator between parts but
  // none at either end. cut drops the file name column that sha256sum prints after the 64 hex
  // digits.
  p.argv = {"sh", "-c", "for p; do printf '%s' \"$sep$p\"; sep=$(printf '\\037'); done | sha256sum | cut -c1-64", "sh"};
  p.argv.insert(p.argv.end(), parts.begin(), parts.end());
  auto r = base::runProcess(base::Context::background(), p);
  EXPECT_TRUE(r && r->success());
  // substr leaves out the newline after the digest. If the shell couldn't be run, the expectation
  // above has already recorded the failure and the empty string merely lets the test carry on.
  return r ? std::string(r->stdoutData.substr(0, 64)) : "";
}

// nlohmann::json sorts object members by name, so reparsing both sides makes a comparison ignore
// the order in which members were sent. Missing, extra or differently typed members still make it
// fail.
nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }

class TicketWork : public ::testing::Test {
 public:
  // The config directory is redirected before any service exists, because Begin keeps the executor
  // id under it; without this the tests would touch the real user's configuration. head is the
  // first commit and stays the expected base even after later commits.
  void SetUp() override {
    env_ = std::make_unique<testkit::ScopedEnv>("XDG_CONFIG_HOME", tmp.join("config"));
    head = repo.commitFile("a.txt", "one\n");
    scriptDefaults();
  }

  // Scripts one successful reply per workflow. A later api.script call for the same type replaces
  // the reply, so tests override single entries and the Deliver table calls this again to undo
  // them. last_sequence 7 is why the first observation carries 8.
  void scriptDefaults() {
    api.script("git.repository.register",
               WorkflowScript::completed(Json{{"repository", {{"repository_uuid", "repo-1"}}}}));
    api.script("ticket.git-work.begin",
               WorkflowScript::completed(Json{{"work", {{"work_uuid", "work-1"}, {"last_sequence", 7}}}}));
    api.script("ticket.git-work.observe", WorkflowScript::completed(Json{{"work", {{"state", "observed"}}}}));
    api.script("ticket.git-work.get", WorkflowScript::completed(Json{{"work", {{"state", "got"}}}}));
    api.script("ticket.git-work.reconcile", WorkflowScript::completed(Json{{"matches", true}, {"work", {{"n", 1}}}}));
    api.script("ticket.software-delivery.begin",
               WorkflowScript::completed(Json{{"delivery", {{"delivery_uuid", "d-1"}, {"policy_digest", "pd"}}}}));
    api.script("ticket.git-delivery.publish-request",
               WorkflowScript::completed(Json{{"created", true}, {"attempt", {{"attempt_uuid", "a-1"}}}}));
  }

  gitwork::Service service() {
    return gitwork::Service(ticket::Service(workflowapi::Client::NewClient(api.url(), "tok")));
  }
  // The binding lives inside .git, where git doesn't count it as a worktree change, so writing it
  // can't make the repository dirty.
  std::string bindingFile() const { return repo.dir() + "/.git/talvendo/work.json"; }
  // Returns the input of the latest start of that type. With no start it records a failure and
  // returns a null Json, since calling back() on an empty vector is undefined.
  Json lastStart(const std::string& type) const {
    auto starts = api.starts(type);
    EXPECT_FALSE(starts.empty()) << type;
    return starts.empty() ? Json() : starts.back().initialData;
  }

  // Members are built in declaration order and destroyed in reverse, so tmp must stay above repo,
  // whose path is derived from it.
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.join("repo")};
  fakes::FakeWorkflowAPI api;
  std::string head;

 private:
  // Held by pointer because it is created in SetUp rather than with the fixture. As the last
  // member it is destroyed first, while tmp still exists.
  std::unique_ptr<testkit::ScopedEnv> env_;
};

TEST_F(TicketWork, BeginRegistersBindsAndObservesOnce) {
  auto svc = service();
  auto result = svc.Begin(ctx(), repo.dir(), "t-1", "refs/heads/main");
  ASSERT_TRUE(result) << result.error().text();

  // The ids are generated at run time, so they are read back from where Begin stored them: git
  // config, the config directory and .git. The same values must then appear in the requests and in
  // the binding file.
  const std::string fingerprint = repo.git({"config", "talvendo.repositoryFingerprint"});
  const std::string executor = testkit::readFile(tmp.join("config/quarnel-sabrel/executor-id"));
  const std::string worktree = testkit::readFile(repo.dir() + "/.git/talvendo/worktree-id");
  // Keeps the text before the first newline; when there is none, find gives npos and substr
  // returns the whole string.
  auto trimmed = [](std::string s) { return s.substr(0, s.find('\n')); };
  ASSERT_EQ(trimmed(fingerprint).size(), 32u);

  EXPECT_EQ(unordered(lastStart("git.repository.register")),
            unordered(Json{{"repository_fingerprint", trimmed(fingerprint)},
                           {"display_name", "repo"},
                           {"object_format", "sha1"},
                           {"default_branch_ref", "refs/heads/main"},
                           {"registered_by_uuid", trimmed(executor)},
                           {"organization_uuid", "org-1"}}));
  // The checked-out branch is also the target here, so base_oid and head_oid are the same commit.
  EXPECT_EQ(unordered(lastStart("ticket.git-work.begin")), unordered(Json{{"ticket_uuid", "t-1"},
                                                                          {"repository_uuid", "repo-1"},
                                                                          {"executor_uuid", trimmed(executor)},
                                                                          {"worktree_uuid", trimmed(worktree)},
                                                                          {"branch_ref", "refs/heads/main"},
                                                                          {"target_ref", "refs/heads/main"},
                                                                          {"base_oid", head},
                                                                          {"head_oid", head},
                                                                          {"organization_uuid", "org-1"}}));
  // The server reported last_sequence 7, so this observation is 7 + 1 = 8. The dirty flag enters
  // the key as the word false; the base commit and the ahead and behind counts are not part of it.
  const std::string key = shellDigest({"work-1", "8", "refs/heads/main", head, "false"});
  EXPECT_EQ(unordered(lastStart("ticket.git-work.observe")), unordered(Json{{"work_uuid", "work-1"},
                                                                            {"sequence", 8},
                                                                            {"idempotency_key", key},
                                                                            {"ref_name", "refs/heads/main"},
                                                                            {"base_oid", head},
                                                                            {"head_oid", head},
                                                                            {"dirty", false},
                                                                            {"ahead_count", 0},
                                                                            {"behind_count", 0},
                                                                            {"source", "sabrel"},
                                                                            {"organization_uuid", "org-1"}}));
  for (const auto& s : api.starts()) EXPECT_EQ(s.triggeredBy, "sabrel:gitwork") << s.workflowType;
  // Register, begin and observe all need the organization, yet one service may ask who it is only
  // once.
  size_t whoami = 0;
  for (const auto& r : api.requests()) whoami += r.path == "/api/auth/me" ? 1 : 0;
  EXPECT_EQ(whoami, 1u);

  // Compared byte for byte, so indentation, member order and the final newline are fixed too. The
  // sequence is already 8 and there is no pending member, because the observation was
  // acknowledged.
  EXPECT_EQ(testkit::readFile(bindingFile()),
            "{\n"
            "  \"ticket_uuid\": \"t-1\",\n"
            "  \"repository_uuid\": \"repo-1\",\n"
            "  \"work_uuid\": \"work-1\",\n"
            "  \"executor_uuid\": \"" +
                trimmed(executor) +
                "\",\n"
                "  \"worktree_uuid\": \"" +
                trimmed(worktree) +
                "\",\n"
                "  \"target_ref\": \"refs/heads/main\",\n"
                "  \"base_oid\": \"" +
                head +
                "\",\n"
                "  \"sequence\": 8\n"
                "}\n");
  EXPECT_EQ(testkit::fileMode(bindingFile()), 0600);
  // The remote part holds the work object from the observe reply; the get workflow is scripted to
  // answer "got", so reading from there would show up here.
  auto printed = base::json::encode(*result);
  ASSERT_TRUE(printed);
  EXPECT_NE(printed->find(R"("remote":{"state":"observed"})"), std::string::npos) << *printed;
}

TEST_F(TicketWork, LastSequenceStartsTheObservations) {
  struct Case {
    Json lastSequence;
    int64_t firstObservation;  // 0: begin fails
  };
  // Only JSON numbers count: the string "7" and null are taken as 0, giving 1. Fractions are cut,
  // so 7.9 becomes 7 and then 8. Values beyond int64 are clamped: 1e300 lands on the maximum,
  // which has no successor and fails, while -1e300 lands on the minimum and can still grow by one.
  const Case cases[] = {
      {7, 8}, {"7", 1}, {nullptr, 1}, {7.9, 8}, {-3, -2}, {1e300, 0}, {-1e300, std::numeric_limits<int64_t>::min() + 1},
  };
  // All rows share one repository, so each Begin meets the binding left by an earlier one. The
  // expected numbers show that the server's value wins: after the first row ends at 8, the "7" row
  // starts again at 1.
  for (const auto& c : cases) {
    api.script("ticket.git-work.begin",
               WorkflowScript::completed(Json{{"work", {{"work_uuid", "work-1"}, {"last_sequence", c.lastSequence}}}}));
    auto svc = service();
    auto result = svc.Begin(ctx(), repo.dir(), "t-1", "");
    if (c.firstObservation == 0) {
      ASSERT_FALSE(result) << c.lastSequence;
      EXPECT_EQ(result.error().text(), "observation sequence 9223372036854775807 cannot grow");
      continue;
    }
    ASSERT_TRUE(result) << c.lastSequence << ": " << result.error().text();
    EXPECT_EQ(lastStart("ticket.git-work.observe")["sequence"], c.firstObservation) << c.lastSequence;
  }
}

TEST_F(TicketWork, ARefusedObservationStaysPendingAndIsResentUnchanged) {
  // The counter is shared so that copies of the callback count together: the first observe call is
  // refused and every later one succeeds.
  auto observeCalls = std::make_shared<int>(0);
  WorkflowScript observe;
  observe.respond = [observeCalls](const Json&) {
    if ((*observeCalls)++ == 0) return std::vector<FakeState>{{"failed", true, "failed", Json{{"error", "busy"}}}};
    return std::vector<FakeState>{{"completed", true, "success", Json{{"work", {{"ok", true}}}}}};
  };
  api.script("ticket.git-work.observe", observe);
  api.script("ticket.git-work.begin",
             WorkflowScript::completed(Json{{"work", {{"work_uuid", "work-1"}, {"last_sequence", 0}}}}));
  auto svc = service();
  auto begun = svc.Begin(ctx(), repo.dir(), "t-1", "");
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().text(), "ticket.git-work.observe failed: map[error:busy]");
  const std::string key = shellDigest({"work-1", "1", "refs/heads/main", head, "false"});
  // A refusal leaves the acknowledged sequence at 0 but stores the observation numbered 1 with its
  // key. The sequence moves only once the server has accepted it.
  auto pending = base::json::parse(testkit::readFile(bindingFile()));
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["sequence"], 0);
  EXPECT_EQ((*pending)["pending"]["idempotency_key"], key);

  // HEAD moves while an observation is pending. Sync must still send the stored one, not one
  // rebuilt from the new HEAD, or sequence 1 would be sent with two different contents.
  const std::string second = repo.commitFile("b.txt", "two\n");
  auto resent = svc.Sync(ctx(), repo.dir());
  ASSERT_TRUE(resent) << resent.error().text();
  auto starts = api.starts("ticket.git-work.observe");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].initialData, starts[0].initialData);
  // Acknowledgement raises the sequence to 1 and clears the pending entry. The new commit hasn't
  // been reported yet; that takes the next Sync.
  EXPECT_EQ(resent->binding.Sequence, 1);
  EXPECT_FALSE(resent->binding.Pending);

  // With nothing pending, Sync observes the current state as sequence 2. The head is now the
  // second commit, but base_oid remains the commit recorded at Begin although main itself has
  // moved.
  auto next = svc.Sync(ctx(), repo.dir());
  ASSERT_TRUE(next) << next.error().text();
  const Json third = lastStart("ticket.git-work.observe");
  EXPECT_EQ(third["sequence"], 2);
  EXPECT_EQ(third["head_oid"], second);
  EXPECT_EQ(third["base_oid"], head);
  EXPECT_EQ(third["idempotency_key"], shellDigest({"work-1", "2", "refs/heads/main", second, "false"}));
  auto settled = base::json::parse(testkit::readFile(bindingFile()));
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)["sequence"], 2);
  EXPECT_FALSE(settled->contains("pending"));
}

TEST_F(TicketWork, BeginOnABranchWithoutCommitsObservesAnEmptyHead) {
  // No commit is made here, so HEAD names a branch that doesn't exist yet.
  testkit::GitRepo fresh(tmp.join("fresh"));
  auto svc = service();
  auto result = svc.Begin(ctx(), fresh.dir(), "t-1", "");
  ASSERT_TRUE(result) << result.error().text();
  const Json begin = lastStart("ticket.git-work.begin");
  EXPECT_EQ(begin["base_oid"], "");
  EXPECT_EQ(begin["head_oid"], "");
  EXPECT_EQ(begin["target_ref"], "");
  EXPECT_EQ(lastStart("git.repository.register")["default_branch_ref"], "");
  const Json observe = lastStart("ticket.git-work.observe");
  EXPECT_EQ(observe["head_oid"], "");
  // Without a commit the counts can't be computed, so they are sent as null; 0 would claim that
  // the branch is level with its target.
  EXPECT_EQ(observe["ahead_count"], nullptr);
  EXPECT_EQ(observe["behind_count"], nullptr);
  // An empty base is left out of the binding file, while the begin request sends it as an empty
  // string.
  const std::string file = testkit::readFile(fresh.dir() + "/.git/talvendo/work.json");
  EXPECT_EQ(file.find("base_oid"), std::string::npos) << file;

  // Dirty is reported before the missing commit.
  testkit::writeFile(fresh.dir() + "/new.txt", "x");
  // An untracked file is enough to make the worktree dirty.
  auto dirty = svc.Deliver(ctx(), fresh.dir(), "policy-1");
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().text(), "worktree is dirty: commit or set aside local changes before delivering");
  std::filesystem::remove(fresh.dir() + "/new.txt");
  auto empty = svc.Deliver(ctx(), fresh.dir(), "policy-1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "local HEAD has no commit to deliver");
}

TEST_F(TicketWork, DeliverChecksInOrderBeforeRaisingTheDelivery) {
  struct Case {
    const char* name;
    std::function<void(TicketWork&)> setup;
    std::string policy;
    std::string want;
  };
  // Each row's setup runs after a successful Begin. The first row breaks two conditions at once to
  // show that the missing policy is reported ahead of the missing binding.
  const Case cases[] = {
      {"no policy, no binding", [](TicketWork& t) { std::filesystem::remove(t.bindingFile()); }, "",
       "a repository delivery policy UUID is required; list the active versions with the "
       "ticket.repository-policy.list workflow"},
      {"no binding", [](TicketWork& t) { std::filesystem::remove(t.bindingFile()); }, "p-1",
       "no ticket work binding; run quarnel-sabrel ticket work begin"},
      {"dirty", [](TicketWork& t) { testkit::writeFile(t.repo.dir() + "/a.txt", "changed\n"); }, "p-1",
       "worktree is dirty: commit or set aside local changes before delivering"},
      {"drifted",
       [](TicketWork& t) {
         // matches is the string "true", not a boolean, and must be treated as a mismatch: only a
         // real true lets a delivery go on.
         t.api.script("ticket.git-work.reconcile", WorkflowScript::completed(Json{{"matches", "true"}}));
       },
       "p-1",
       "local HEAD is not the Talvendo-acknowledged HEAD: run 'ticket work sync' and re-verify before delivering"},
      {"no delivery uuid",
       [](TicketWork& t) {
         t.api.script("ticket.software-delivery.begin",
                      WorkflowScript::completed(Json{{"delivery", {{"policy_digest", "pd"}}}}));
       },
       "p-1", "ticket.software-delivery.begin returned no delivery_uuid"},
      {"no policy digest",
       [](TicketWork& t) {
         t.api.script("ticket.software-delivery.begin",
                      WorkflowScript::completed(Json{{"delivery", {{"delivery_uuid", "d"}}}}));
       },
       "p-1", "ticket.software-delivery.begin returned no policy_digest"},
  };
  for (const auto& c : cases) {
    // Undoes the previous row: the scripts return to their defaults and a.txt to its committed
    // content, otherwise every row after "dirty" would stop at that check. Begin below recreates
    // the binding that the first two rows remove.
    scriptDefaults();
    repo.git({"checkout", "--quiet", "--", "."});
    auto svc = service();
    ASSERT_TRUE(svc.Begin(ctx(), repo.dir(), "t-1", ""));
    c.setup(*this);
    const auto before = testkit::snapshotTree(repo.dir() + "/.git/talvendo");
    auto got = svc.Deliver(ctx(), repo.dir(), c.policy);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
    EXPECT_EQ(testkit::snapshotTree(repo.dir() + "/.git/talvendo"), before) << c.name;
    // Starts accumulate over the whole table, so an empty list means that no row so far has
    // reached publishing.
    EXPECT_TRUE(api.starts("ticket.git-delivery.publish-request").empty()) << c.name;
  }
}

TEST_F(TicketWork, DeliverSendsTheSameKeysForTheSameHead) {
  auto svc = service();
  ASSERT_TRUE(svc.Begin(ctx(), repo.dir(), "t-1", ""));
  const auto before = testkit::readFile(bindingFile());
  // Delivers twice from an unchanged HEAD, as a retry would.
  for (int i = 0; i < 2; ++i) {
    auto got = svc.Deliver(ctx(), repo.dir(), "p-1");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->delivery_uuid, "d-1");
    EXPECT_TRUE(got->created);
    auto printed = base::json::encode(*got);
    ASSERT_TRUE(printed);
    EXPECT_NE(printed->find(R"("delivery_uuid":"d-1","attempt":{"attempt_uuid":"a-1"},"created":true})"),
              std::string::npos)
        << *printed;
  }
  const auto begins = api.starts("ticket.software-delivery.begin");
  const auto publishes = api.starts("ticket.git-delivery.publish-request");
  ASSERT_EQ(begins.size(), 2u);
  ASSERT_EQ(publishes.size(), 2u);
  // The keys depend on the work, the head commit and the step name, with no time or counter in
  // them, so the second run repeats both requests exactly.
  EXPECT_EQ(begins[0].initialData, begins[1].initialData);
  EXPECT_EQ(publishes[0].initialData, publishes[1].initialData);
  EXPECT_EQ(unordered(begins[0].initialData),
            unordered(Json{{"work_uuid", "work-1"},
                           {"idempotency_key", shellDigest({"work-1", head, "begin"})},
                           {"policy_uuid", "p-1"},
                           {"organization_uuid", "org-1"}}));
  // The sequence is the last acknowledged one, 8 in both runs: a delivery doesn't use up a number,
  // which is also why the binding file stays the same. Begin got an empty target, yet the
  // destination is refs/heads/main.
  EXPECT_EQ(unordered(publishes[0].initialData),
            unordered(Json{{"delivery_uuid", "d-1"},
                           {"sequence", 8},
                           {"idempotency_key", shellDigest({"work-1", head, "publish"})},
                           {"requested_head_oid", head},
                           {"destination_ref", "refs/heads/main"},
                           {"policy_digest", "pd"},
                           {"organization_uuid", "org-1"}}));
  EXPECT_EQ(testkit::readFile(bindingFile()), before);
}

TEST_F(TicketWork, StatusAndVerifyReadWithoutWriting) {
  // Work moves to its own branch so that it can differ from main: the commit made after Begin puts
  // it 1 ahead and 0 behind.
  repo.git({"checkout", "--quiet", "-b", "work"});
  auto svc = service();
  ASSERT_TRUE(svc.Begin(ctx(), repo.dir(), "t-1", "refs/heads/main"));
  repo.commitFile("b.txt", "two\n");
  const auto before = testkit::snapshotTree(repo.dir() + "/.git/talvendo");

  // A work value that isn't an object is dropped: Status still succeeds and prints no remote
  // member.
  api.script("ticket.git-work.get", WorkflowScript::completed(Json{{"work", "not an object"}}));
  auto status = svc.Status(ctx(), repo.dir());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->local.AheadCount, 1);
  EXPECT_EQ(status->local.BehindCount, 0);
  auto printed = base::json::encode(*status);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->find("\"remote\""), std::string::npos) << *printed;
  EXPECT_EQ(lastStart("ticket.git-work.get"), (Json{{"organization_uuid", "org-1"}, {"work_uuid", "work-1"}}));

  // For Verify a mismatch is a result, not an error, whereas Deliver refuses on it.
  api.script("ticket.git-work.reconcile", WorkflowScript::completed(Json{{"matches", false}, {"work", {{"n", 2}}}}));
  auto verified = svc.Verify(ctx(), repo.dir());
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_FALSE(verified->matches);
  EXPECT_EQ(base::json::encode(base::json::toValue(verified->status.remote)).value_or(""), R"({"n":2})");
  // The head sent is the current one, read from the repository, not the head observed at Begin.
  EXPECT_EQ(lastStart("ticket.git-work.reconcile")["local_head_oid"], repo.head());
  EXPECT_EQ(testkit::snapshotTree(repo.dir() + "/.git/talvendo"), before);
}

// Fixed digests pin the key format without needing a shell. The first input is W, 1, refs/heads/a,
// H and false, joined by 0x1F. Changing the format would break these, and a resend would no longer
// carry the key used before.
TEST(TicketWorkKeys, DigestsOverTheUnitSeparatedFields) {
  EXPECT_EQ(gitwork::observationKey("W", 1, "refs/heads/a", "H", false),
            "09c1d00d208819b6ae2eb369fdf7bdd310cea8fbb3a4145c536136ef7af2db2e");
  EXPECT_EQ(gitwork::observationKey("W", 1, "refs/heads/a", "H", true),
            "88927582654b38deb060cfe1536fd0d591551425979848cfb671968a10a3c341");
  // The step name keeps the two requests for one head apart: begin and publish must never share a
  // key.
  EXPECT_EQ(gitwork::deliveryIdempotencyKey("W", "H", "begin"),
            "0cd411f09fed3e51a1dc2bc62da4b79e814966f9c6c0e11aefb29f4119cf3cca");
  EXPECT_EQ(gitwork::deliveryIdempotencyKey("W", "H", "publish"),
            "7b4e62aaa872082424c2733f295a0d6599a2664ace5f33e82a8416ba424e04a6");
}

}  // namespace
