#include "runnerprotocol/environment_build.h"

#include <gtest/gtest.h>

#include "testkit/table.h"
#include "worker_fixtures.h"

namespace {

using namespace worker_fixtures;
using namespace runnerprotocol;
using testkit::checkRows;
using testkit::errorText;

TEST(EnvironmentBuildInputs, Rules) {
  checkRows<EnvironmentBuildClaimInput>(
      buildClaim(),
      {
          {"valid", [](auto&) {}, ""},
          {"named build", [](auto& r) { r.environment_build_uuid = "build-1"; }, ""},
          {"group", [](auto& r) { r.runner_group_uuid.clear(); }, "environment build claim identity is invalid"},
          {"build", [](auto& r) { r.environment_build_uuid = "b/1"; }, "environment_build_uuid is invalid"},
          {"control plane chooses", [](auto& r) { r.lease_seconds = 0; }, ""},
          {"60", [](auto& r) { r.lease_seconds = 60; }, ""},
          {"1800", [](auto& r) { r.lease_seconds = 1800; }, ""},
          {"59", [](auto& r) { r.lease_seconds = 59; }, "environment build lease duration is invalid"},
          {"1801", [](auto& r) { r.lease_seconds = 1801; }, "environment build lease duration is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
  checkRows<EnvironmentBuildHeartbeatInput>(
      {.environment_build_uuid = "build-1",
       .builder_uuid = "builder-1",
       .lease_uuid = "blease-1",
       .phase = "publishing"},
      {
          {"valid", [](auto&) {}, ""},
          {"lease", [](auto& r) { r.lease_uuid.clear(); }, "environment build heartbeat identity is invalid"},
          {"no phase", [](auto& r) { r.phase.clear(); }, "environment build heartbeat phase is invalid"},
          {"claimed is no phase", [](auto& r) { r.phase = "claimed"; }, "environment build heartbeat phase is invalid"},
          {"59", [](auto& r) { r.lease_seconds = 59; }, "environment build heartbeat duration is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
  checkRows<EnvironmentBuildPublishInput>(
      buildPublish(),
      {
          {"images of the two runs differ", [](auto&) {}, ""},
          {"evidence object", [](auto& r) { r.evidence_storage_object_uuid.clear(); },
           "environment build publication identity is invalid"},
          {"bare digest", [](auto& r) { r.second_dependency_bundle_digest = hex('a'); },
           "environment build publication digest is invalid"},
          {"evidence digest", [](auto& r) { r.evidence_object_sha256 = oci('c'); },
           "environment build evidence digest is invalid"},
          {"locks differ", [](auto& r) { r.second_dependency_lock_digest = oci('f'); },
           "environment build dependency lock is not reproducible"},
      },
      [](const auto& r) { return r.Validate(); });
  checkRows<EnvironmentBuildVerifyInput>(
      buildVerify(),
      {
          {"valid", [](auto&) {}, ""},
          {"builder", [](auto& r) { r.builder_uuid.clear(); }, "environment build verification identity is invalid"},
          {"digest", [](auto& r) { r.observed_image_digest = "latest"; },
           "environment build verification digest is invalid"},
          {"network open", [](auto& r) { r.network_mode = "allow"; },
           "environment build provider-blind evidence is invalid"},
          {"authority material", [](auto& r) { r.authority_material_count = 1; },
           "environment build provider-blind evidence is invalid"},
          {"git metadata", [](auto& r) { r.git_metadata_present = true; },
           "environment build provider-blind evidence is invalid"},
          {"runs as root", [](auto& r) { r.image_runs_as_nonroot = false; },
           "environment build provider-blind evidence is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
  checkRows<EnvironmentBuildFailInput>(
      buildFail(),
      {
          {"valid", [](auto&) {}, ""},
          {"identity", [](auto& r) { r.lease_uuid.clear(); }, "environment build failure identity is invalid"},
          {"code", [](auto& r) { r.failure_code = "BuildKit"; }, "environment build failure evidence is invalid"},
          {"reason of 500 bytes", [](auto& r) { r.failure_reason = std::string(500, 'r'); }, ""},
          {"reason of 501 bytes", [](auto& r) { r.failure_reason = std::string(501, 'r'); },
           "environment build failure evidence is invalid"},
          {"reason with line feed", [](auto& r) { r.failure_reason = "a\nb"; },
           "environment build failure evidence is invalid"},
      },
      [](const auto& r) { return r.Validate(); });
}

TEST(EnvironmentBuildAnswers, ImmutableRequestRules) {
  checkRows<EnvironmentBuild>(
      claimedBuild(),
      {
          {"valid", [](auto&) {}, ""},
          {"request digest", [](auto& b) { b.request_digest = hex('A'); },
           "environment build immutable request is invalid"},
          {"os", [](auto& b) { b.operating_system = "Linux"; }, "environment build immutable request is invalid"},
          {"lock digest bare", [](auto& b) { b.dependency_lock_digest = hex('b'); },
           "environment build immutable request is invalid"},
          {"runtime family is not tested", [](auto& b) { b.runtime_family = "ANY THING"; }, ""},
          {"10 of 10 attempts",
           [](auto& b) {
             b.attempt_count = 10;
             b.max_attempts = 10;
           },
           ""},
          {"11 attempts allowed", [](auto& b) { b.max_attempts = 11; },
           "environment build attempt or toolchain contract is invalid"},
          {"attempt count zero", [](auto& b) { b.attempt_count = 0; },
           "environment build attempt or toolchain contract is invalid"},
          {"fewer allowed than made", [](auto& b) { b.attempt_count = 4; },
           "environment build attempt or toolchain contract is invalid"},
          {"no toolchains", [](auto& b) { b.toolchains.reset(); },
           "environment build attempt or toolchain contract is invalid"},
          {"version of 128 bytes", [](auto& b) { (*b.toolchains)["uv"] = std::string(128, 'v'); }, ""},
          {"version of 129 bytes", [](auto& b) { (*b.toolchains)["uv"] = std::string(129, 'v'); },
           "environment build toolchain contract is invalid"},
          {"blank version", [](auto& b) { (*b.toolchains)["uv"] = "  "; },
           "environment build toolchain contract is invalid"},
          {"name in capitals", [](auto& b) { (*b.toolchains)["Node"] = "20"; },
           "environment build toolchain contract is invalid"},
          {"specification", [](auto& b) { b.specification.required_paths->clear(); },
           "environment build specification is invalid"},
      },
      [](const auto& b) { return b.validateImmutableRequest(); });
}

TEST(EnvironmentBuildAnswers, Claim) {
  const auto input = buildClaim();
  checkRows<EnvironmentBuild>(
      claimedBuild(),
      {
          {"valid", [](auto&) {}, ""},
          {"nothing to claim", [](auto& b) { b = EnvironmentBuild{}; }, ""},
          {"unclaimable with identity", [](auto& b) { b.claimable = false; },
           "unclaimable environment build returned an identity"},
          {"lease id", [](auto& b) { b.lease_uuid.clear(); }, "environment build lease_uuid is invalid"},
          {"other group", [](auto& b) { b.runner_group_uuid = "group-2"; },
           "environment build claim correlation is invalid"},
          {"preparing", [](auto& b) { b.status = "preparing"; }, "environment build claim correlation is invalid"},
          {"other builder", [](auto& b) { b.claimed_by_uuid = "builder-2"; },
           "environment build claim correlation is invalid"},
          {"expires in 10 s", [](auto& b) { b.lease_expires_at = at(10); },
           "environment build claim expiry is invalid"},
          {"expires in 31 min", [](auto& b) { b.lease_expires_at = at(1860); }, ""},
          {"expires a second later", [](auto& b) { b.lease_expires_at = at(1861); },
           "environment build claim expiry is invalid"},
          {"immutable request last", [](auto& b) { b.architecture = "riscv64"; },
           "environment build immutable request is invalid"},
      },
      [&](const auto& b) { return b.ValidateClaim(input, kNow); });

  // A claim naming a build refuses another; an invalid input is refused first.
  auto named = input;
  named.environment_build_uuid = "build-2";
  EXPECT_EQ(errorText(claimedBuild().ValidateClaim(named, kNow)), "environment build claim correlation is invalid");
  auto bad = input;
  bad.lease_seconds = 5;
  EXPECT_EQ(errorText(claimedBuild().ValidateClaim(bad, kNow)), "environment build lease duration is invalid");
}

TEST(EnvironmentBuildAnswers, Projections) {
  auto heartbeat = claimedBuild();
  heartbeat.status = "publishing";
  EXPECT_EQ(errorText(heartbeat.ValidateLeaseProjection("build-1", "builder-1", "blease-1", "publishing", kNow)), "");
  EXPECT_EQ(errorText(heartbeat.ValidateLeaseProjection("build-1", "builder-1", "blease-2", "publishing", kNow)),
            "environment build lease projection correlation is invalid");
  heartbeat.claimed_by_uuid.clear();
  EXPECT_EQ(errorText(heartbeat.ValidateLeaseProjection("build-1", "builder-1", "blease-1", "publishing", kNow)),
            "environment build lease projection identity is invalid");

  checkRows<EnvironmentBuild>(publishedBuild(),
                              {
                                  {"valid", [](auto&) {}, ""},
                                  {"still publishing", [](auto& b) { b.status = "publishing"; },
                                   "environment build lease projection correlation is invalid"},
                                  {"lease over", [](auto& b) { b.lease_expires_at = at(0); },
                                   "environment build lease projection expiry is invalid"},
                                  {"second run's image", [](auto& b) { b.image_digest = oci('8'); },
                                   "environment build publication projection is invalid"},
                                  {"lock not filled", [](auto& b) { b.dependency_lock_digest.clear(); },
                                   "environment build publication projection is invalid"},
                              },
                              [](const auto& b) { return b.ValidatePublishedProjection(buildPublish(), kNow); });

  checkRows<EnvironmentBuild>(
      readyBuild(),
      {
          {"valid", [](auto&) {}, ""},
          {"lease still named", [](auto& b) { b.lease_uuid = "blease-1"; },
           "environment build ready projection is invalid"},
          {"other image", [](auto& b) { b.image_digest = oci('0'); }, "environment build ready projection is invalid"},
          {"still verifying", [](auto& b) { b.status = "verifying"; }, "environment build ready projection is invalid"},
      },
      [](const auto& b) { return b.ValidateReadyProjection(buildVerify()); });

  auto failed = readyBuild();
  failed.status = "failed";
  checkRows<EnvironmentBuild>(failed,
                              {
                                  {"failed", [](auto&) {}, ""},
                                  {"blocked when not asked", [](auto& b) { b.status = "blocked"; },
                                   "environment build failure projection is invalid"},
                                  {"lease kept", [](auto& b) { b.lease_expires_at = at(60); },
                                   "environment build failure projection is invalid"},
                              },
                              [](const auto& b) { return b.ValidateFailedProjection(buildFail()); });
  auto blockInput = buildFail();
  blockInput.blocked = true;
  failed.status = "blocked";
  EXPECT_EQ(errorText(failed.ValidateFailedProjection(blockInput)), "");
}

TEST(EnvironmentBuildAnswers, SameRequest) {
  const auto build = claimedBuild();
  checkRows<EnvironmentBuild>(
      publishedBuild(),
      {
          {"lock filled, status and lease moved", [](auto&) {}, ""},
          {"base image changed", [](auto& b) { b.base_image_digest = oci('0'); },
           "environment build immutable request changed"},
          {"access classes absent instead of listed", [](auto& b) { b.required_access_classes.reset(); },
           "environment build immutable request changed"},
          {"toolchain version", [](auto& b) { (*b.toolchains)["uv"] = "0.4.1"; },
           "environment build immutable request changed"},
          {"specification list order",
           [](auto& b) { std::swap(b.specification.lock_files->at(0), b.specification.lock_files->at(1)); },
           "environment build immutable request changed"},
      },
      [&](const auto& other) { return build.ValidateSameRequest(other); });

  // Absent and empty differ even where both hold nothing.
  auto absent = claimedBuild();
  absent.required_access_classes.reset();
  auto empty = claimedBuild();
  empty.required_access_classes = std::vector<std::string>{};
  EXPECT_EQ(errorText(absent.ValidateSameRequest(empty)), "environment build immutable request changed");
  EXPECT_EQ(errorText(absent.ValidateSameRequest(absent)), "");
}

}  // namespace
