/*
 * Runs real captures of a small Git repository against fakes of the control plane, the artifact
 * API and the object store. A capture reserves a record, prepares it with the export's digests,
 * starts the upload, sends the bytes and marks the artifact available; the tests check the order
 * of those calls, the stored bytes and what is left on disk. Replays depend on two things that
 * outlive a failed attempt: the record's state on the control plane and the export kept in the
 * capture directory. One test breaks off captures inside the process, another kills a child
 * process and starts it again.
 */
#include "runner/artifacts/capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "auth/token_source.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "fakes/artifact_api.h"
#include "fakes/ranged_object_store.h"
#include "runner/artifacts/artifact_control_fake.h"
#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace runner::artifacts {
namespace {

namespace fs = std::filesystem;
using runnerprotocol::CodingArtifact;
using testkit::ctx;

using artifact_test::FakeArtifactControl;

// Member order matters, because members are initialised from top to bottom: the commits need the
// repository, the store and API need the authority, and the snapshot copies the finished head. The
// transport and manager are built last, in the constructor body, once the certificate variables
// are set and the API has a URL.
struct CaptureFixture {
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.join("repo")};
  std::string base = repo.commitFile("a.txt", "base\n");
  std::string head = repo.commitFile("b.txt", "work\n");
  testkit::TestAuthority authority;
  testkit::ScopedEnv trust{{{"SSL_CERT_FILE", authority.caPath()}, {"SSL_CERT_DIR", std::nullopt}}};
  fakes::RangedObjectStore store{authority};
  // These ids tie the fakes together. The control plane hands out art-1 at reserve, and obj-1
  // comes back as the record's storage_object_uuid and names the object the tests read at
  // /bucket/obj-1.
  fakes::ArtifactAPI api{store, "art-1", "obj-1"};
  std::shared_ptr<FakeArtifactControl> control = std::make_shared<FakeArtifactControl>();
  std::shared_ptr<CoreAPIArtifactTransport> transport;
  std::shared_ptr<CodingArtifactManager> manager;
  runnerprotocol::Assignment assignment;
  runner::interfaces::WorktreeSnapshot snapshot{repo.dir(), "refs/heads/main", head, false, {}, {}, ""};

  CaptureFixture() {
    transport = MUST(CoreAPIArtifactTransport::createWithTokenSource(
        api.baseURL(), auth::NewStaticTokenSource("artifact-api-token-0123456789"), tmp.join("state/transfer")));
    manager = MUST(CodingArtifactManager::create(control, transport, {}, tmp.join("state/capture")));
    assignment.organization_uuid = "org-1";
    assignment.runner_execution_uuid = "exec-1";
    assignment.workspace_lease_uuid = "lease-1";
    assignment.ticket_git_work_uuid = "work-1";
    assignment.agent_session_uuid = "session-1";
    assignment.repository_uuid = "repo-1";
    assignment.base_oid = base;
  }

  // Looks for the stage attached to the error, and gives an empty string when there is none, so a
  // comparison with a stage name then fails instead of dereferencing null.
  std::string stage(const base::Error& err) const {
    const auto* s = base::find<interfaces::CaptureStage>(err);
    return s ? s->Stage : "";
  }
  // Counts direct children only. The iterator throws if the directory is absent, so this also
  // relies on the manager having been created.
  size_t captureEntries() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(tmp.join("state/capture")), fs::directory_iterator()));
  }
};

TEST(CodingArtifactManager, CapturesTheHeadAsAnAvailableArtifact) {
  CaptureFixture f;
  const auto before = base::now();
  auto captured = f.manager->Capture(ctx(), f.assignment, f.snapshot);
  ASSERT_TRUE(captured) << captured.error().text();
  EXPECT_EQ(captured->state, "available");
  EXPECT_EQ(captured->storage_object_uuid, "obj-1");
  // The transfer of the bytes happens between upload_start and available but goes through the
  // transport, so it leaves no entry in this list.
  EXPECT_EQ(f.control->calls, (std::vector<std::string>{"reserve", "prepare", "upload_start", "available"}));
  const auto stored = f.store.object("/bucket/obj-1");
  ASSERT_TRUE(stored);
  // The digest is recomputed from what the store holds, so the record can't pass merely by
  // agreeing with itself.
  EXPECT_EQ(fakes::ArtifactAPI::sha256(*stored), captured->artifact_sha256);

  ASSERT_EQ(f.control->reserves.size(), 1u);
  const auto& r = f.control->reserves[0];
  // Compared with a literal, so a change in how the key is derived shows up here.
  EXPECT_EQ(r.idempotency_key, "coding-artifact-e899f802694b77b8b3afd1d4a553fae212c51bcc5f9ca07afc6a284f9386bad3");
  EXPECT_EQ(r.repository_uuid, "repo-1");
  EXPECT_EQ(r.work_uuid, "work-1");
  EXPECT_EQ(r.format, "git_bundle_v3");
  EXPECT_EQ(r.object_format, "sha1");
  EXPECT_EQ(r.head_oid, f.head);
  EXPECT_TRUE(r.expires_at.ends_with("Z"));
  const auto expires = MUST(base::parseRFC3339(r.expires_at));
  // The expiry is 168 hours after a moment inside the capture. Clock readings taken before and
  // after the call bound it, so no tolerance is needed.
  EXPECT_GE(expires, before + std::chrono::hours(168));
  EXPECT_LE(expires, base::now() + std::chrono::hours(168));

  EXPECT_EQ(testkit::fileMode(f.tmp.join("state/capture")), 0700);
  EXPECT_EQ(f.captureEntries(), 0u);
  EXPECT_TRUE(fs::is_empty(f.tmp.join("state/transfer")));
}

TEST(CodingArtifactManager, RefusesUnusableHeadsBeforeAnyRemoteCall) {
  CaptureFixture f;
  std::string upper = f.head;
  // Hex digits name the same commit in either case, so an upper-case base equal to the head must
  // count as unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    bool dirty;
    std::string base, head, stage, cause;
  } cases[] = {
      {"dirty", true, f.base, f.head, "dirty_or_unchanged_head", "coding artifact requires a clean committed worktree"},
      {"same head in other case", false, upper, f.head, "dirty_or_unchanged_head",
       "coding artifact requires an exact changed Git head"},
      {"39 digits", false, f.base, f.head.substr(0, 39), "dirty_or_unchanged_head",
       "coding artifact requires an exact changed Git head"},
  };
  for (const auto& c : cases) {
    auto assignment = f.assignment;
    assignment.base_oid = c.base;
    auto snapshot = f.snapshot;
    snapshot.Dirty = c.dirty;
    snapshot.HeadOID = c.head;
    auto r = f.manager->Capture(ctx(), assignment, snapshot);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(f.stage(r.error()), c.stage) << c.name;
    EXPECT_EQ(r.error().text(), c.stage + ": " + c.cause) << c.name;
  }
  auto snapshot = f.snapshot;
  // The directory exists and the snapshot is otherwise usable, so the refusal comes from looking
  // up the object format and not from the earlier head checks.
  snapshot.Path = f.tmp.join("not-a-repo");
  fs::create_directories(snapshot.Path);
  auto r = f.manager->Capture(ctx(), f.assignment, snapshot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "object_format: coding artifact repository object format is unavailable");
  // Covers all four refusals above, since they share one fixture: not even a reserve was sent.
  EXPECT_TRUE(f.control->calls.empty());
}

TEST(CodingArtifactManager, ReplaysFollowTheReservedState) {
  {
    CaptureFixture f;  // already verified: returned as it is, nothing moves
    // With a record already present, the fake's reserve returns it unchanged. The organization has
    // to be filled in, or the capture would stop at the mismatch tested below.
    f.control->record = CodingArtifact{};
    f.control->record->organization_uuid = "org-1";
    f.control->record->state = "verified";
    auto r = f.manager->Capture(ctx(), f.assignment, f.snapshot);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->state, "verified");
    EXPECT_EQ(f.control->calls, std::vector<std::string>{"reserve"});
    EXPECT_TRUE(f.store.requests().empty());
  }
  {
    CaptureFixture f;  // another organization's answer
    f.control->organization = "org-2";
    auto r = f.manager->Capture(ctx(), f.assignment, f.snapshot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "org_mismatch: reserved coding artifact belongs to another organization");
    EXPECT_EQ(f.captureEntries(), 0u);
  }
  {
    CaptureFixture f;  // refused until the head is acknowledged: the cause is kept as it is
    f.control->failOnce["reserve"] = "workflow refused: head is not the Clean Latest Acknowledged head";
    auto r = f.manager->Capture(ctx(), f.assignment, f.snapshot);
    ASSERT_FALSE(r);
    EXPECT_EQ(f.stage(r.error()), "reserve");
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(r.error().causes()[0].text(), "workflow refused: head is not the Clean Latest Acknowledged head");
  }
}

TEST(CodingArtifactManager, InterruptedCaptureFinishesFromItsKeptExportAfterARepack) {
  // The failing step; "upload" is storage dropping the connection. A lost
  // prepare answer leaves the platform holding the manifest all the same.
  struct Case {
    std::string failing;
    std::vector<std::string> replayCalls;
  } cases[] = {
      {"prepare", {"reserve", "upload_start", "available"}},
      {"upload_start", {"reserve", "upload_start", "available"}},
      {"upload", {"reserve", "available"}},
      {"available", {"reserve", "available"}},
  };
  // The record's state decides where a replay resumes. A lost prepare answer leaves it "prepared",
  // so the replay goes reserve, upload_start, available; a dropped upload leaves it "uploading",
  // so only reserve and available remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    CaptureFixture f;
    // The upload is not a control plane call, so failOnce can't reach it and the store has to
    // break it.
    if (c.failing == "upload") {
      f.store.dropNextPut();
    } else {
      f.control->failOnce[c.failing] = "control plane unavailable";
    }
    auto first = f.manager->Capture(ctx(), f.assignment, f.snapshot);
    ASSERT_FALSE(first);
    EXPECT_EQ(f.captureEntries(), 1u);  // the frozen export stays for the replay
    // Repacking can change the bytes a fresh export would produce, while the manifest is already
    // fixed on the record. The replay therefore has to send the kept export.
    f.repo.git({"gc", "--quiet", "--aggressive", "--prune=now"});
    // The fake logs a call before failing it, so the first attempt's entries must go before the
    // replay is compared.
    f.control->calls.clear();

    auto again = f.manager->Capture(ctx(), f.assignment, f.snapshot);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->state, "available");
    EXPECT_EQ(f.control->calls, c.replayCalls);
    EXPECT_EQ(fakes::ArtifactAPI::sha256(*f.store.object("/bucket/obj-1")), again->artifact_sha256);
    EXPECT_EQ(f.captureEntries(), 0u);
  }
}

TEST(CodingArtifactManager, ExportThatDiffersFromTheFrozenManifestIsRefused) {
  CaptureFixture f;
  ASSERT_TRUE(f.manager->Capture(ctx(), f.assignment, f.snapshot));
  // The platform froze another manifest for this artifact, and nothing was kept here.
  f.control->record->state = "uploading";
  // The first capture succeeded and removed its export, so this one must export again and check
  // the result against the record's digest. Unlike an interrupted capture, the refused export is
  // not kept.
  f.control->record->manifest_sha256 = std::string(64, '0');
  auto r = f.manager->Capture(ctx(), f.assignment, f.snapshot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "manifest_validation: coding artifact manifest digest does not match");
  EXPECT_EQ(f.captureEntries(), 0u);
}

// A capture killed at any step and started again, after a repack of the
// repository in between, converges to an available artifact whose stored
// bytes are the ones the record names.
TEST(CodingArtifactManager, CaptureKilledAtAnyStepConvergesAfterARestart) {
  // A "before" point dies with the previous state still in the record file, an "after" point once
  // the new state is saved. At available:before, for example, the file still says "uploading"
  // although the upload step is over.
  const std::string points[] = {"reserve:after",      "prepare:before",   "prepare:after",  "upload_start:before",
                                "upload_start:after", "available:before", "available:after"};
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    CaptureFixture f;
    const std::string root = f.tmp.join("crash");
    // Both runs get the same record file and root, which is how the second finds what the first
    // left. The store and API live in the test process and so survive the kill.
    auto run = [&](const std::string& killAt) {
      base::ProcessOptions p;
      p.argv = {QS_CAPTURE_CRASH_CHILD,
                f.tmp.join("record.json"),
                f.repo.dir(),
                f.base,
                f.head,
                f.api.baseURL(),
                root,
                killAt};
      return MUST(base::runProcess(ctx(), p));
    };
    const auto killed = run(point);
    // Proves the point was reached; a child that finished or failed by itself would exit without
    // this signal.
    EXPECT_EQ(killed.signal, SIGKILL) << killed.stdoutData;
    f.repo.git({"gc", "--quiet", "--aggressive", "--prune=now"});
    const auto restarted = run("");
    ASSERT_EQ(restarted.exitCode, 0) << restarted.stdoutData << restarted.stderrData;
    const std::string out = restarted.stdoutData;
    ASSERT_TRUE(out.starts_with("available ")) << out;
    const auto stored = f.store.object("/bucket/obj-1");
    ASSERT_TRUE(stored);
    // The child prints the state and the record's digest, so this one comparison ties the stored
    // bytes to the record.
    EXPECT_EQ("available " + fakes::ArtifactAPI::sha256(*stored) + "\n", out);
    EXPECT_TRUE(fs::is_empty(root + "/capture"));
    EXPECT_TRUE(fs::is_empty(root + "/transfer"));
  }
}

}  // namespace
}  // namespace runner::artifacts
