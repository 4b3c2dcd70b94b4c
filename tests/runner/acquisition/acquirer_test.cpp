/*
 * Runs RepositoryAcquirer with real Git against a bare repository on disk and checks the private
 * clone it leaves behind. Ensure leases a credential, fetches the target and work branches, brings
 * the local work branch up to date, seals the remote and registers the result. The tests change
 * the hosted repository, the private clone or the assignment between calls and compare refs,
 * configuration and diagnostic codes. Helper functions for remotes, fingerprints and ancestry are
 * tested at the end, partly on a clone made by Ensure.
 */
#include "runner/acquisition/acquirer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "fakes/cleanup_control_plane.h"
#include "fakes/git_http_server.h"
#include "runner/broker/pipeline.h"
#include "runner/controlplane/adapter.h"
#include "runner/diagnostics.h"
#include "runnerprotocol/worker_fixtures.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/manual_clock.h"
#include "testkit/records.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace rp = runnerprotocol;
namespace wf = worker_fixtures;
using runner::acquisition::RepositoryAcquirer;
using testkit::ctx;
using testkit::real;

// "hosted-" and sha256("talvendo-hosted:repo-1"), computed outside the code
// with python3's hashlib.
constexpr const char* kFingerprint = "hosted-d6a4cf0b3fe8838c7af229fc5242d7c2cd50b48944944a7569e14196e3184301";

// Leases a credential for exactly the lease asked, or refuses; records
// every lease.
class LeaseDesk final : public runner::controlplane::RepositoryAcquisitionControlPlane {
 public:
  // Guards the list of leases, because one test runs Ensure on two threads against the same desk.
  // Tests read the list without the lock, after the calls have returned or the threads have been
  // joined.
  std::mutex mu;
  std::vector<rp::GitRepositoryCredentialLeaseInput> leases;
  bool refuse = false;

  base::Result<rp::GitRepositoryCredential> IssueRepositoryCredential(
      const base::Context&, const rp::GitRepositoryCredentialLeaseInput& in) override {
    std::lock_guard lock(mu);
    // Recorded before the refusal, so a refused lease is counted as well.
    leases.push_back(in);
    if (refuse) return base::fail(runner::newDiagnostic("control_plane_unavailable", "control plane is unavailable"));
    // Issued by the real time, while the fixture's acquirer checks expiry by its manual clock.
    // Advancing that clock by two hours makes this same credential count as expired.
    auto credential = wf::repositoryCredential(base::now());
    // The execution and workspace lease are echoed from the request. The fixed ones of the sample
    // credential would not fit the second assignment of the concurrent test, which uses
    // execution-2 and lease-2.
    credential.runner_execution_uuid = in.runner_execution_uuid;
    credential.workspace_lease_uuid = in.workspace_lease_uuid;
    return credential;
  }
};

// A hosted repository (bare, on disk) with "main" at base and the work
// branch "feature/one" one commit ahead at head, an allowed root with the
// acquisition root inside it, and an acquirer whose transport reaches the
// hosted repository by a file:// URL.
struct AcquirerFixture {
  // Declared first, and so destroyed last, because the repositories and the database below live
  // under it. The later initializers also use it, so the order of these members matters.
  testkit::TempDir tmp;
  std::string hosted = tmp.join("hosted.git");
  testkit::GitRepo author{tmp.join("author")};
  // The member named base does not hide the namespace in base::Result further down: a name before
  // :: is looked up among namespaces and types only.
  std::string base, head;
  std::shared_ptr<runner::state::Store> store;
  std::shared_ptr<runner::repositories::Registry> registry;
  std::shared_ptr<LeaseDesk> desk = std::make_shared<LeaseDesk>();
  // Shared with the acquirer, so a test may replace its resolver or askpass program after creation
  // and the next Ensure will use the new one.
  std::shared_ptr<runner::acquisition::GitCLIRepositoryAcquisitionTransport> transport =
      std::make_shared<runner::acquisition::GitCLIRepositoryAcquisitionTransport>();
  // Set by hand, so a credential can expire without waiting.
  std::shared_ptr<testkit::ManualClock> clock = std::make_shared<testkit::ManualClock>();
  std::shared_ptr<RepositoryAcquirer> acquirer;
  rp::Assignment assignment = testkit::probeAssignment();

  AcquirerFixture() {
    testkit::runGitIn(tmp.str(), {"init", "-q", "--bare", hosted});
    base = author.commitFile("a.txt", "one\n");
    // Pushed before the branch is created, so the hosted main stays at base while feature/one gets
    // the extra commit.
    author.git({"push", "-q", hosted, "HEAD:refs/heads/main"});
    author.git({"checkout", "-q", "-b", "feature/one"});
    head = author.commitFile("b.txt", "work\n");
    author.git({"push", "-q", hosted, "HEAD:refs/heads/feature/one"});
    // Back on main because advanceMain commits on whatever is checked out; left on feature/one, it
    // would push the work commit to main.
    author.git({"checkout", "-q", "main"});
    // The acquisition root has to exist before RepositoryAcquirer::create, which refuses a missing
    // directory.
    fs::create_directories(tmp.join("roots/hosted"));
    store = std::make_shared<runner::state::Store>(*runner::state::Store::open(tmp.join("runner.db")));
    registry = std::make_shared<runner::repositories::Registry>(
        *runner::repositories::Registry::create(*store, {tmp.join("roots")}));
    // Replaces the provider's URL with the hosted path, so no network is needed. The URL is
    // captured by value and does not depend on the fixture's address. The expectations check which
    // provider and repository the transport is asked for.
    transport->remoteResolver = [url = "file://" + hosted](std::string_view provider,
                                                           std::string_view repository) -> base::Result<std::string> {
      EXPECT_EQ(provider, "github");
      EXPECT_EQ(repository, "acme/widgets");
      return url;
    };
    acquirer = *RepositoryAcquirer::create(desk, registry, tmp.join("roots/hosted"), transport, clock);
    // The sample assignment gets the commits just made, since Ensure compares these IDs with what
    // it fetches.
    assignment.base_oid = base;
    assignment.head_oid = head;
  }

  // The root is resolved first because the acquirer reports paths with links resolved; a temporary
  // directory reached through a link would otherwise not compare equal. The last part is the
  // repository UUID.
  std::string privatePath() const { return real(tmp.join("roots/hosted")) + "/repo-1"; }
  std::string git(const std::vector<std::string>& args) const { return testkit::runGitIn(privatePath(), args); }
  // A SHA-1 object ID has 40 hex digits; the cut drops the newline that Git prints after it.
  std::string oid(const std::string& rev) const { return git({"rev-parse", rev}).substr(0, 40); }
  // Moves the hosted main one commit ahead; returns the new tip.
  std::string advanceMain() {
    // The private clone does not have the new commit until something is fetched, which lets a test
    // tell whether a fetch took place.
    const std::string tip = author.commitFile("c.txt", "upstream\n");
    author.git({"push", "-q", hosted, "HEAD:refs/heads/main"});
    return tip;
  }
};

std::string code(const base::Error& err) { return runner::diagnosticCode(err); }

TEST(RepositoryAcquirerTest, CreateRefusesAMissingPartOrAForeignRoot) {
  AcquirerFixture f;
  auto noControl = RepositoryAcquirer::create(nullptr, f.registry, f.tmp.join("roots/hosted"));
  ASSERT_FALSE(noControl);
  EXPECT_EQ(noControl.error().text(), "repository acquisition control plane and registry are required");
  // Three ways for a root to be wrong: outside the allowed roots, above them, and below them but
  // absent. They share one message.
  for (const std::string& root :
       std::vector<std::string>{f.tmp.join("elsewhere"), f.tmp.str(), f.tmp.join("roots/missing")}) {
    // Makes the first candidate exist before it is tried, so it is refused for its place and not
    // for being missing. Repeating the call in later rounds does nothing.
    fs::create_directories(f.tmp.join("elsewhere"));
    auto made = RepositoryAcquirer::create(f.desk, f.registry, root);
    ASSERT_FALSE(made) << root;
    EXPECT_EQ(made.error().text(), "repository acquisition root is unavailable or not allowed") << root;
  }
}

TEST(RepositoryAcquirerTest, AcquiresSealsAndRegistersWithACredentialLeasedOverTheControlPlane) {
  AcquirerFixture f;
  fakes::FakeWorkflowAPI api;
  fakes::FakeCleanupControlPlane plane(api);
  auto credential = wf::repositoryCredential(base::now());
  plane.leaseRepositoryCredential(base::json::toValue(credential));
  // Uses the real control plane adapter over HTTP in place of the desk, so the lease request is
  // checked as it goes over the wire.
  auto control = std::make_shared<runner::controlplane::WorkflowControlPlane>(
      runner::controlplane::wrapWorkflowClient(workflowapi::Client::NewClient(api.url(), "api-token")));
  // No clock is passed, so the default one applies; the credential was issued from the current
  // time and is still valid by it.
  auto acquirer = *RepositoryAcquirer::create(control, f.registry, f.tmp.join("roots/hosted"), f.transport);

  auto repository = acquirer->Ensure(ctx(), f.assignment);
  ASSERT_TRUE(repository) << repository.error().text();
  EXPECT_EQ(repository->UUID, "repo-1");
  EXPECT_EQ(repository->Path, f.privatePath());
  EXPECT_EQ(repository->Fingerprint, kFingerprint);
  EXPECT_TRUE(repository->DeliveryEnabled);
  EXPECT_EQ(repository->DeliveryBindingKey, "key-1");
  EXPECT_EQ(repository->DeliveryRemote, "talvendo");
  EXPECT_EQ(repository->WorkHeadOID, f.head);
  // Three states are possible: true, false and not known. Comparing with optional true keeps an
  // unknown answer from passing.
  EXPECT_EQ(repository->HeadContainsBase, std::optional<bool>(true));

  const auto leases = plane.repositoryLeases();
  ASSERT_EQ(leases.size(), 1u);
  // Both sides are parsed so that the order of the keys does not matter, while an extra or missing
  // key still fails.
  EXPECT_EQ(nlohmann::json::parse(leases[0].dump()),
            nlohmann::json::parse(R"({"runner_execution_uuid":"execution-1","runner_instance_uuid":"instance-1",
                                      "workspace_lease_uuid":"lease-1","repository_uuid":"repo-1"})"));

  // Owner access alone: other users of the machine cannot enter the private clone.
  EXPECT_EQ(testkit::fileMode(f.privatePath()), 0700);
  // The remote is sealed with a URL that names no real host, for fetch and push alike, so a plain
  // git push in this clone has nowhere to go. The real URL is not kept in the configuration.
  EXPECT_EQ(f.git({"remote", "-v"}),
            "talvendo\ttalvendo-disabled://repo-1 (fetch)\ntalvendo\ttalvendo-disabled://repo-1 (push)\n");
  // Git prints variable names in lower case, hence repositoryfingerprint here. The lines come in
  // the order in which they stand in the file, so the order of writing is part of the check.
  EXPECT_EQ(f.git({"config", "--local", "--get-regexp", "^(user|commit|talvendo)\\."}),
            "user.name Talvendo Coding Actor\nuser.email actor-1@actors.talvendo.invalid\ncommit.gpgsign false\n"
            "talvendo.repositoryfingerprint " +
                std::string(kFingerprint) + "\n");
  // Refs under refs/talvendo/ serve the acquisition while it runs and must be gone afterwards.
  EXPECT_EQ(f.git({"for-each-ref", "refs/talvendo/"}), "");
  EXPECT_EQ(f.git({"status", "--porcelain"}), "");
  EXPECT_EQ(f.git({"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  // The checkout stays at the assignment's base even though the work branch is ahead; the head is
  // reachable through its own ref and is not checked out.
  EXPECT_EQ(f.oid("HEAD"), f.base);
  EXPECT_EQ(f.oid("refs/heads/feature/one"), f.head);
  // The token reached Git only through the environment: nothing under .git
  // holds it.
  for (const auto& entry : fs::recursive_directory_iterator(f.privatePath() + "/.git")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testkit::readFile(entry.path().string()).find(credential.token), std::string::npos) << entry.path();
  }
  // The registry resolves what was registered.
  EXPECT_TRUE(f.registry->resolve(ctx(), "repo-1"));
}

// The hosting provider asks for credentials: Git gets them only from the
// program's askpass mode, and nothing of them stays in the repository.
TEST(RepositoryAcquirerTest, FetchesFromALoopbackGitServerThatAsksForTheLeasedCredential) {
  AcquirerFixture f;
  // "Basic " and base64 of "x-access-token:ghs_" followed by 36 "r" (the
  // fixture credential's token), computed outside the code.
  fakes::FakeGitHttpServer provider(
      f.hosted, "Basic eC1hY2Nlc3MtdG9rZW46Z2hzX3JycnJycnJycnJycnJycnJycnJycnJycnJycnJycnJycnJycg==");
  f.transport->remoteResolver = [url = provider.url()](std::string_view,
                                                       std::string_view) -> base::Result<std::string> { return url; };
  // Git runs this program to ask for the user name and password. The program built from this
  // project is used, so its askpass mode is exercised for real.
  f.transport->askPassProgram = testkit::binaryPath();

  auto repository = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_TRUE(repository) << repository.error().text();
  EXPECT_EQ(repository->WorkHeadOID, f.head);
  const auto requests = provider.server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("Authorization"), "");  // challenged first
  // The last request carries a login, so the credential was supplied in answer to the challenge.
  EXPECT_NE(requests.back().header("Authorization"), "");
  const std::string token = wf::repositoryCredential().token;
  for (const auto& entry : fs::recursive_directory_iterator(f.privatePath() + "/.git")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testkit::readFile(entry.path().string()).find(token), std::string::npos) << entry.path();
  }
  EXPECT_EQ(f.git({"remote", "-v"}),
            "talvendo\ttalvendo-disabled://repo-1 (fetch)\ntalvendo\ttalvendo-disabled://repo-1 (push)\n");

  // A wrong answer is a coded fetch failure that does not carry the token.
  f.transport->askPassProgram = "/bin/true";
  auto refused = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code(refused.error()), "repository_acquisition_fetch_failed");
  // The detail is searched as well as the code, since a failed command's output is a likely place
  // for a secret to slip through.
  EXPECT_EQ(runner::DiagnosticDetail(refused.error()).find(token), std::string::npos);
}

TEST(RepositoryAcquirerTest, AResumeReusesARegisteredRepositoryAndOtherwiseFetchesTheTargetOnly) {
  AcquirerFixture f;
  // In this mode the work branch is left alone: the first call leases and fetches the target, and
  // the head in the assignment is not used.
  f.assignment.provisioning_mode = "resume";
  auto first = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(f.desk->leases.size(), 1u);
  EXPECT_EQ(first->WorkHeadOID, "");
  // No work head was taken over, so there is nothing to compare with the base, and the answer is
  // unknown rather than false.
  EXPECT_EQ(first->HeadContainsBase, std::nullopt);
  EXPECT_EQ(f.git({"for-each-ref", "refs/heads/feature/"}), "");

  auto again = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_TRUE(again) << again.error().text();
  // Still one lease: the second call was answered from the registry without asking the control
  // plane.
  EXPECT_EQ(f.desk->leases.size(), 1u);
  EXPECT_EQ(again->Path, f.privatePath());
}

TEST(RepositoryAcquirerTest, AHeadEqualToTheBaseInAnotherCaseIsNoWorkHead) {
  AcquirerFixture f;
  // The same commit ID with its letters in upper case. A plain string comparison would take it for
  // a separate work head and go looking for a work branch to create.
  std::string upper = f.base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  f.assignment.head_oid = upper;
  auto repository = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_TRUE(repository) << repository.error().text();
  EXPECT_EQ(repository->WorkHeadOID, "");
  EXPECT_EQ(f.git({"for-each-ref", "refs/heads/feature/"}), "");
}

TEST(RepositoryAcquirerTest, AMovedTargetRebasesTheWorkCommits) {
  AcquirerFixture f;
  // Now main is base plus c.txt and the work branch is base plus b.txt, two lines of history that
  // share only the base.
  const std::string tip = f.advanceMain();
  auto repository = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_TRUE(repository) << repository.error().text();
  const std::string rebased = repository->WorkHeadOID;
  EXPECT_NE(rebased, f.head);
  // The caret names the parent, so the work commit has been placed straight on the new tip. Its ID
  // must change, since the parent is part of what Git hashes.
  EXPECT_EQ(f.oid(rebased + "^"), tip);
  EXPECT_EQ(f.oid("refs/heads/feature/one"), rebased);
  // The committer is the identity written to the clone's configuration, whatever Git identity the
  // machine has.
  EXPECT_EQ(f.git({"log", "-1", "--format=%cn <%ce>", rebased}),
            "Talvendo Coding Actor <actor-1@actors.talvendo.invalid>\n");
  // The base is still contained after the rebase: the history runs from base to the new tip to the
  // rebased commit.
  EXPECT_EQ(repository->HeadContainsBase, std::optional<bool>(true));
  // The checkout does not follow the moved target; it stays at the base the assignment names, and
  // the rebase leaves no trace in the files.
  EXPECT_EQ(f.oid("HEAD"), f.base);
  EXPECT_EQ(f.git({"status", "--porcelain"}), "");
  EXPECT_EQ(f.git({"for-each-ref", "refs/talvendo/"}), "");
}

TEST(RepositoryAcquirerTest, ProviderStatesThatBreakTheAssignmentFailWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(AcquirerFixture&)> arrange;
    const char* code;
  };
  // Each row breaks one thing before the first Ensure, so nothing is left over from an earlier
  // success. The order of checks can be read from the codes: the lease and the credential, for
  // example, have codes of their own, apart from those of fetching.
  const Case cases[] = {
      {"target no longer contains the base",
       [](AcquirerFixture& f) {
         // An orphan branch starts without a parent, so its commit shares no history with base.
         // The push has to be forced because it is no fast-forward.
         f.author.git({"checkout", "-q", "--orphan", "other"});
         const std::string orphan = f.author.commitFile("z.txt", "z\n");
         f.author.git({"push", "-q", "-f", f.hosted, orphan + ":refs/heads/main"});
       },
       "repository_acquisition_base_drift"},
      {"target ref gone",
       [](AcquirerFixture& f) {
         // A refspec with nothing before the colon deletes the remote ref.
         f.author.git({"push", "-q", f.hosted, ":refs/heads/main"});
       },
       "repository_acquisition_fetch_failed"},
      {"work branch moved",
       [](AcquirerFixture& f) {
         // Adds a commit on top of the assigned head. The head is still contained in the branch,
         // but the tip is no longer the commit the assignment names, and that alone is refused.
         f.author.git({"checkout", "-q", "feature/one"});
         f.author.commitFile("d.txt", "more\n");
         f.author.git({"push", "-q", f.hosted, "HEAD:refs/heads/feature/one"});
       },
       "repository_acquisition_head_drift"},
      {"work branch gone and head unknown",
       [](AcquirerFixture& f) {
         // The clone is new, so the head cannot be found locally either. A later test has the same
         // deletion succeed because the commit had been fetched before.
         f.author.git({"push", "-q", f.hosted, ":refs/heads/feature/one"});
       },
       "repository_acquisition_head_unreachable"},
      {"credential lease refused", [](AcquirerFixture& f) { f.desk->refuse = true; },
       "repository_credential_unavailable"},
      {"credential expired when checked", [](AcquirerFixture& f) { f.clock->advance(std::chrono::hours(2)); },
       "repository_credential_contract_mismatch"},
      {"assignment invalid", [](AcquirerFixture& f) { f.assignment.base_oid = "not-an-oid"; },
       "repository_acquisition_invalid"},
      {"no clone URL for the provider",
       [](AcquirerFixture& f) {
         f.transport->remoteResolver = [](std::string_view, std::string_view) -> base::Result<std::string> {
           return base::fail("trusted Git credential provider is unsupported");
         };
       },
       "repository_acquisition_provider_invalid"},
  };
  for (const auto& c : cases) {
    AcquirerFixture f;
    c.arrange(f);
    auto repository = f.acquirer->Ensure(ctx(), f.assignment);
    ASSERT_FALSE(repository) << c.name;
    EXPECT_EQ(code(repository.error()), c.code) << c.name << ": " << repository.error().text();
    // A failed acquisition must not leave an entry that a later resume would take for a finished
    // repository.
    EXPECT_FALSE(f.registry->resolve(ctx(), "repo-1")) << c.name;
  }
}

TEST(RepositoryAcquirerTest, AWorkBranchFetchFailureIsForgivenWhenTheHeadIsAlreadyHere) {
  AcquirerFixture f;
  // Brings the head commit into the private clone, which is what makes the missing branch harmless
  // below.
  ASSERT_TRUE(f.acquirer->Ensure(ctx(), f.assignment));
  f.author.git({"push", "-q", f.hosted, ":refs/heads/feature/one"});
  auto again = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_TRUE(again) << again.error().text();
  // The commit ID, not the branch, decides: the assigned head exists locally, so the work can go
  // on from it.
  EXPECT_EQ(again->WorkHeadOID, f.head);
  EXPECT_EQ(f.git({"for-each-ref", "refs/talvendo/"}), "");
}

TEST(RepositoryAcquirerTest, AnExistingLocalWorkBranchMovesOnlyForward) {
  struct Case {
    const char* name;
    std::function<std::string(AcquirerFixture&)> arrange;  // returns the expected branch tip
  };
  // The three arrangements cover a branch behind the head, one beside it, and one behind it but in
  // use. The second and third must keep their tip, and Ensure has to succeed all the same.
  const Case cases[] = {
      {"at the base: fast-forwarded",
       [](AcquirerFixture& f) {
         // Writes the ref directly. That is possible without touching any files because the clone
         // has main checked out.
         f.git({"update-ref", "refs/heads/feature/one", f.base});
         return f.head;
       }},
      {"diverged: left alone",
       [](AcquirerFixture& f) {
         // Makes a commit from the base's own tree with base as parent, without a checkout. It is
         // a sibling of the head, so neither contains the other and a move would lose the local
         // commit.
         const std::string other =
             f.git({"commit-tree", "-m", "local", "-p", f.base, f.base + "^{tree}"}).substr(0, 40);
         f.git({"update-ref", "refs/heads/feature/one", other});
         return other;
       }},
      {"held by a worktree: never moved",
       [](AcquirerFixture& f) {
         f.git({"update-ref", "refs/heads/feature/one", f.base});
         // The branch could be fast-forwarded from base to head, but it is checked out here.
         // Moving the ref under a worktree would leave its files behind and make them look like
         // local changes.
         f.git({"worktree", "add", "-q", f.tmp.join("held"), "feature/one"});
         return f.base;
       }},
  };
  for (const auto& c : cases) {
    AcquirerFixture f;
    // With no head the first call prepares the clone without a work branch, so the arrangement can
    // put its own version there.
    f.assignment.head_oid.clear();
    ASSERT_TRUE(f.acquirer->Ensure(ctx(), f.assignment)) << c.name;
    const std::string want = c.arrange(f);
    // The same clone now gets the head, so the second call meets a branch that already exists.
    f.assignment.head_oid = f.head;
    auto repository = f.acquirer->Ensure(ctx(), f.assignment);
    ASSERT_TRUE(repository) << c.name << ": " << repository.error().text();
    EXPECT_EQ(f.oid("refs/heads/feature/one"), want) << c.name;
  }
}

TEST(RepositoryAcquirerTest, AWorkBranchHeldByAWorktreeIsNotRebasedWhenTheTargetMoves) {
  AcquirerFixture f;
  ASSERT_TRUE(f.acquirer->Ensure(ctx(), f.assignment));
  // Checks out the work branch after a normal acquisition; from here on its ref must stay where it
  // is.
  f.git({"worktree", "add", "-q", f.tmp.join("held"), "feature/one"});
  f.advanceMain();
  auto repository = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_TRUE(repository) << repository.error().text();
  // Without the worktree this move of main would give a rebased commit with a new ID. Here the
  // original head is returned, and the call still succeeds.
  EXPECT_EQ(repository->WorkHeadOID, f.head);
  EXPECT_EQ(f.oid("refs/heads/feature/one"), f.head);
  // A clean status shows that the files in the worktree still match the branch they were checked
  // out from.
  EXPECT_EQ(testkit::runGitIn(f.tmp.join("held"), {"status", "--porcelain"}), "");
}

TEST(RepositoryAcquirerTest, UnmanagedRemotesAreRefusedBeforeAnyFetch) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a second remote", {"remote", "add", "origin", "https://example.invalid/x.git"}},
      {"the managed remote at a real URL", {"remote", "set-url", "talvendo", "https://example.invalid/x.git"}},
  };
  for (const auto& [name, change] : cases) {
    AcquirerFixture f;
    // The remotes can be changed only once the clone exists, so a good acquisition comes first.
    ASSERT_TRUE(f.acquirer->Ensure(ctx(), f.assignment)) << name;
    f.git(change);
    // Gives the hosted main a commit the clone lacks, as a marker: if it turned up in the clone
    // below, a fetch had run before the remotes were checked.
    const std::string tip = f.advanceMain();
    auto repository = f.acquirer->Ensure(ctx(), f.assignment);
    ASSERT_FALSE(repository) << name;
    EXPECT_EQ(code(repository.error()), "repository_acquisition_remote_mismatch") << name;
    EXPECT_FALSE(runner::acquisition::hasCommit(ctx(), f.privatePath(), tip)) << name;
  }
}

TEST(RepositoryAcquirerTest, ConcurrentAssignmentsWithDifferentBasesBothPassTheirChecks) {
  AcquirerFixture f;
  // Main now holds both bases, since the newer one descends from the older. Each assignment is
  // valid alone, and the test is whether one disturbs the other's refs or checks in the shared
  // clone.
  const std::string newer = f.advanceMain();
  rp::Assignment older = f.assignment;
  // Its own execution, lease, work and worktree, with another branch as well, so the two calls
  // compete for the repository and not for the same work.
  rp::Assignment current = testkit::probeAssignment(
      {.execution = "execution-2", .lease = "lease-2", .work = "work-2", .worktree = "worktree-2"});
  current.base_oid = newer;
  current.branch_ref = "refs/heads/feature/two";
  // Empty until a thread fills them; each thread writes its own, and they are read after both
  // joins, so no lock is needed.
  std::optional<base::Result<runner::state::Repository>> first, second;
  std::thread a([&] { first = f.acquirer->Ensure(ctx(), older); });
  std::thread b([&] { second = f.acquirer->Ensure(ctx(), current); });
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error().text();
  ASSERT_TRUE(*second) << second->error().text();
  EXPECT_EQ((*first)->HeadContainsBase, std::optional<bool>(true));
  // Compares the branch with the head that was returned, not with f.head: main had already moved,
  // so the older work may have been rebased.
  EXPECT_EQ(f.oid(older.branch_ref), (*first)->WorkHeadOID);
  EXPECT_EQ(f.desk->leases.size(), 2u);
}

TEST(RepositoryAcquirerTest, ARegistrationRefusalIsCoded) {
  AcquirerFixture f;
  testkit::GitRepo other(f.tmp.join("roots/other"));
  other.commitFile("a.txt", "x\n");
  // The other repository gets a fingerprint and a remote before it is offered to the registry for
  // delivery.
  other.git({"config", "talvendo.repositoryFingerprint", "fp-2"});
  other.git({"remote", "add", "origin", "https://example.invalid/x.git"});
  // Binds key-1 to repo-2 first. It is the same delivery key that repo-1 is registered with in the
  // tests above, so the registry has to turn repo-1 down at the last step.
  ASSERT_TRUE(f.registry->configureDelivery(ctx(), "repo-2", real(other.dir()), "key-1", "origin"));
  auto repository = f.acquirer->Ensure(ctx(), f.assignment);
  ASSERT_FALSE(repository);
  EXPECT_EQ(code(repository.error()), "repository_acquisition_registry_failed");
}

TEST(RepositoryAcquisitionHelpersTest, ProviderRemotesAndFingerprints) {
  // The third column holds a URL or an error text, told apart when the result is read. Two
  // non-empty parts of letters, digits, dots, underscores and dashes pass; one part, three parts,
  // an empty part, a dot-dot or a leading dash are refused. A leading dash could be taken for an
  // option by a command, and a dot-dot would change the path.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"github", "acme/widgets", "https://github.com/acme/widgets.git"},
      {"github", "a.b/c_d-e", "https://github.com/a.b/c_d-e.git"},
      {"gitlab", "acme/widgets", "trusted Git credential provider is unsupported"},
      {"github", "acme", "trusted Git credential repository is invalid"},
      {"github", "acme/..", "trusted Git credential repository is invalid"},
      {"github", "acme/w/x", "trusted Git credential repository is invalid"},
      {"github", "-acme/w", "trusted Git credential repository is invalid"},
      {"github", "acme/", "trusted Git credential repository is invalid"},
  };
  for (const auto& [provider, repository, want] : cases) {
    auto url = runner::repositories::providerRepositoryRemote(provider, repository);
    EXPECT_EQ(url ? *url : url.error().text(), want) << provider << " " << repository;
  }
  EXPECT_EQ(runner::acquisition::acquisitionFingerprint("repo-1"), kFingerprint);
}

TEST(RepositoryAcquisitionHelpersTest, ObservationAnswersComeFromTheRecordOnlyForItsOwnHead) {
  AcquirerFixture f;
  ASSERT_TRUE(f.acquirer->Ensure(ctx(), f.assignment));
  runner::state::Repository record;
  record.WorkHeadOID = f.head;
  // This contradicts the clone, where the head does contain the base. A false answer for this head
  // can therefore come only from the record.
  record.HeadContainsBase = false;  // a stored answer wins for its own head
  std::string upper = f.head;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto dir = f.privatePath();
  // The head is passed in upper case and must still match the record's, giving the stored false.
  EXPECT_EQ(runner::broker::observationHeadContainsBase(ctx(), dir, f.base, upper, record), false);
  // Base and head are swapped, and f.base is not the record's head, so Git is asked: the older
  // commit does not contain the newer one.
  EXPECT_EQ(runner::broker::observationHeadContainsBase(ctx(), dir, f.head, f.base, record), false);
  // A commit counts as its own ancestor, so Git says true; the record's false would show if it
  // were used for a foreign head.
  EXPECT_EQ(runner::broker::observationHeadContainsBase(ctx(), dir, f.base, f.base, record), true);
  EXPECT_EQ(runner::acquisition::headContainsBase(ctx(), dir, "", f.head), std::nullopt);
  // This ID names no commit in the clone. The answer is unknown and not false, since a false would
  // claim that the ancestry had been looked at.
  EXPECT_EQ(runner::acquisition::headContainsBase(ctx(), dir, f.base, std::string(40, 'e')), std::nullopt);
  // The lower-level call reports the same unknown commit as an error; headContainsBase is the one
  // that turns it into no answer.
  auto broken = runner::acquisition::isAncestor(ctx(), dir, f.base, std::string(40, 'e'));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "repository_acquisition_branch_failed: local work branch ancestry could not be determined");
}

// The ancestry is read in the private repository given, whatever Git
// variables the runner was started with.
TEST(RepositoryAcquisitionHelpersTest, AncestryIgnoresInheritedGitVariables) {
  AcquirerFixture f;
  ASSERT_TRUE(f.acquirer->Ensure(ctx(), f.assignment));
  // A separate repository with its own commit and no copy of f.head, so an ancestry check that ran
  // there could not succeed.
  testkit::GitRepo decoy(f.tmp.join("decoy"));
  decoy.commitFile("a.txt", "decoy\n");
  // Set up after Ensure, so the acquisition runs in a normal environment, and kept to the end of
  // the test so that it covers the check below.
  testkit::DecoyGitEnvironment env(decoy);
  auto contains = runner::acquisition::isAncestor(ctx(), f.privatePath(), f.base, f.head);
  ASSERT_TRUE(contains) << contains.error().text();
  EXPECT_TRUE(*contains);
}

}  // namespace
