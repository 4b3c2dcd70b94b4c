/*
 * Drives the janitor through its poll cycle: claim a due artifact, purge it, then report a
 * completion or a failure under the lease that was claimed. The first test uses the real HTTP
 * transport against fake core API and storage servers, so the receipt it checks comes from an
 * object that was really stored. The second swaps the transport for a purger that fails and looks
 * at what is reported back. Both tests share the control-plane fake with the janitor through a
 * shared_ptr, which lets them read its recorded inputs and, in the first test, change its answers
 * between polls.
 */
#include "runner/artifacts/janitor.h"

#include <gtest/gtest.h>

#include "auth/token_source.h"
#include "base/timefmt.h"
#include "fakes/artifact_api.h"
#include "fakes/ranged_object_store.h"
#include "runner/diagnostics.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace runner::artifacts {
namespace {

using runnerprotocol::CodingArtifact;
using testkit::ctx;

// Offers one due artifact (or none) and records what the janitor reports.
class FakeDeletionControl : public controlplane::CodingArtifactDeletionControlPlane {
 public:
  // While this is true a claim is answered with an artifact; the first test flips it between polls
  // to get an empty answer.
  bool due = true;
  // The three lists hold inputs in call order. Each method records before it looks at its failure
  // setting, so a call that is answered with an error still shows up.
  std::vector<runnerprotocol::CodingArtifactDeletionClaimInput> claims;
  std::vector<runnerprotocol::CodingArtifactDeletionCompleteInput> completions;
  std::vector<runnerprotocol::CodingArtifactDeletionFailInput> failures;
  // When set, the matching call returns this text as its error, and goes on doing so until the
  // field is cleared.
  std::optional<std::string> failRecording, failCompletion;

  // Worker and lease are copied from the claim into the artifact, and the lease end is now plus
  // lease_seconds, so a claim of 300 runs for five minutes. With nothing due, the
  // default-constructed output is the empty answer.
  base::Result<runnerprotocol::CodingArtifactDeletionClaimOutput> ClaimCodingArtifactDeletion(
      const base::Context&, const runnerprotocol::CodingArtifactDeletionClaimInput& in) override {
    claims.push_back(in);
    if (!due) return runnerprotocol::CodingArtifactDeletionClaimOutput{};
    CodingArtifact a;
    a.artifact_uuid = "art-1";
    a.organization_uuid = "org-1";
    a.storage_object_uuid = "obj-1";
    a.state = "deletion_pending";
    // One hour in the past, because the transport refuses to purge an artifact whose retention is
    // still running.
    a.expires_at = base::formatRFC3339(base::now() - std::chrono::hours(1));
    a.deletion_worker_uuid = in.worker_uuid;
    a.deletion_lease_uuid = in.lease_uuid;
    a.deletion_expires_at = base::formatRFC3339(base::now() + std::chrono::seconds(in.lease_seconds));
    return runnerprotocol::CodingArtifactDeletionClaimOutput{a, true};
  }
  base::Result<CodingArtifact> CompleteCodingArtifactDeletion(
      const base::Context&, const runnerprotocol::CodingArtifactDeletionCompleteInput& in) override {
    completions.push_back(in);
    if (failCompletion) return base::fail(*failCompletion);
    return CodingArtifact{};
  }
  base::Result<CodingArtifact> FailCodingArtifactDeletion(
      const base::Context&, const runnerprotocol::CodingArtifactDeletionFailInput& in) override {
    failures.push_back(in);
    if (failRecording) return base::fail(*failRecording);
    return CodingArtifact{};
  }
};

// Answers each purge with the stored error, so the janitor's failure path runs without a server or
// a transport.
struct FailingPurger : CodingArtifactPurger {
  explicit FailingPurger(base::Error e) : error(std::move(e)) {}
  base::Error error;
  base::Result<CodingArtifactPurgeResult> Purge(const base::Context&, const CodingArtifact&, std::string_view,
                                                std::string_view) override {
    return base::fail(error);
  }
};

TEST(CodingArtifactJanitor, PurgesOneDueArtifactAndRecordsTheReceipt) {
  testkit::TempDir tmp;
  testkit::TestAuthority authority;
  // Makes the test authority's CA the trusted one, and does so before the transport is created.
  testkit::ScopedEnv trust{{{"SSL_CERT_FILE", authority.caPath()}}};
  fakes::RangedObjectStore store{authority};
  fakes::ArtifactAPI api{store, "art-1", "obj-1"};
  // The text is 12 characters long, the figure that deleted_bytes has to repeat in the completion
  // below.
  store.putObject(api.objectPath(), "twelve bytes");
  auto control = std::make_shared<FakeDeletionControl>();
  auto transport = MUST(CoreAPIArtifactTransport::createWithTokenSource(
      api.baseURL(), auth::NewStaticTokenSource("artifact-api-token-0123456789"), tmp.str()));
  CodingArtifactJanitor janitor(control, transport);

  // Polling needs a bound worker. The count of exactly one claim after the first working poll also
  // shows that this call never reached the control plane.
  auto unbound = janitor.PollOnce(ctx());
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text(), "coding artifact janitor is not bound");
  // A leading dash makes the UUID invalid. The refusal does not spoil the janitor, which is bound
  // properly right after it.
  auto badWorker = janitor.BindWorkerUUID("-worker");
  ASSERT_FALSE(badWorker);
  EXPECT_EQ(badWorker.error().text(), "coding artifact janitor worker UUID is invalid");
  ASSERT_TRUE(janitor.BindWorkerUUID("worker-1"));

  auto worked = janitor.PollOnce(ctx());
  ASSERT_TRUE(worked) << worked.error().text();
  EXPECT_TRUE(*worked);
  ASSERT_EQ(control->claims.size(), 1u);
  const auto claim = control->claims[0];  // a copy: later claims grow the list
  EXPECT_EQ(claim.worker_uuid, "worker-1");
  EXPECT_EQ(claim.lease_seconds, 300);
  // The janitor names no artifact of its own choice; it takes whichever one the control plane has
  // due.
  EXPECT_EQ(claim.artifact_uuid, "");
  // 36 is the length of a UUID in text form: 32 hex digits and 4 dashes.
  EXPECT_EQ(claim.lease_uuid.size(), 36u);
  const auto purges = api.requests();
  ASSERT_EQ(purges.size(), 1u);
  // The purge request has to carry the worker and lease of the claim, since the lease is what
  // entitles this worker to delete.
  EXPECT_EQ(purges[0].body, R"({"lease_uuid":")" + claim.lease_uuid + R"(","worker_uuid":"worker-1"})");
  ASSERT_EQ(control->completions.size(), 1u);
  EXPECT_EQ(control->completions[0].lease_uuid, claim.lease_uuid);
  EXPECT_EQ(control->completions[0].deleted_object_count, 1);
  EXPECT_EQ(control->completions[0].deleted_bytes, 12);

  control->due = false;  // nothing due: no purge, nothing worked
  auto idle = janitor.PollOnce(ctx());
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(api.requests().size(), 1u);
  // The idle poll sent a claim too, under a new lease UUID, so a lease is not carried over from
  // one poll to the next.
  EXPECT_NE(control->claims[1].lease_uuid, claim.lease_uuid);

  control->due = true;
  // Only the recording of the completion is made to fail here. The poll then returns an error with
  // a code of its own, distinct from that of a failed purge.
  control->failCompletion = "workflow unavailable";
  auto deferred = janitor.PollOnce(ctx());
  ASSERT_FALSE(deferred);
  EXPECT_EQ(diagnosticCode(deferred.error()), "coding_artifact_deletion_completion_deferred");
}

// PollOnce returns an error when the purge fails, yet it first hands the claim back: one failure,
// marked retryable, under the claimed lease, and no completion. The recorded reason holds the
// diagnostic code and not the purger's message, so a plain error is reported as runner_error while
// a storage_denied diagnostic keeps its code.
TEST(CodingArtifactJanitor, FailedPurgeIsReleasedForRetry) {
  struct Case {
    std::string name;
    base::Error purgeError;
    // When set, reporting the failure fails as well. The reason sent stays the same; the code
    // returned by the poll changes.
    std::optional<std::string> recording;
    std::string reason, code;
  };
  const Case cases[] = {
      {"plain", base::Error("coding artifact purge response is invalid"), std::nullopt,
       "trusted storage purge failed (runner_error)", "coding_artifact_purge_failed"},
      {"coded", newDiagnostic("storage_denied", "denied"), std::nullopt,
       "trusted storage purge failed (storage_denied)", "coding_artifact_purge_failed"},
      {"unrecorded", base::Error("purge failed"), "record failed", "trusted storage purge failed (runner_error)",
       "coding_artifact_purge_failure_unrecorded"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the checks below rely on exactly one recorded failure.
    auto control = std::make_shared<FakeDeletionControl>();
    control->failRecording = c.recording;
    auto purger = std::make_shared<FailingPurger>(c.purgeError);
    CodingArtifactJanitor janitor(control, purger);
    ASSERT_TRUE(janitor.BindWorkerUUID("worker-1"));
    auto r = janitor.PollOnce(ctx());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(diagnosticCode(r.error()), c.code) << c.name;
    ASSERT_EQ(control->failures.size(), 1u) << c.name;
    EXPECT_EQ(control->failures[0].failure_reason, c.reason) << c.name;
    EXPECT_TRUE(control->failures[0].retryable) << c.name;
    EXPECT_EQ(control->failures[0].lease_uuid, control->claims[0].lease_uuid) << c.name;
    EXPECT_TRUE(control->completions.empty()) << c.name;
  }
}

}  // namespace
}  // namespace runner::artifacts
