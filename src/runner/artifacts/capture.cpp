/*
 * Drives one artifact from reservation to availability, picking up at whatever state the control
 * plane reports. Capture checks the snapshot, reserves under a key derived from the assignment,
 * and derives the private workspace from the artifact's UUID, so a repeated call finds both again.
 * finish then moves the record through prepared and uploading to available, replacing its copy
 * with the control plane's answer after each step, while exportOrReuse supplies the bundle and
 * manifest. Failures carry a stage, and Capture reads that stage to decide whether the workspace
 * outlives the call.
 */
#include "runner/artifacts/capture.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "gitartifact/manifest.h"
#include "runner/artifacts/artifact_checks.h"
#include "runner/artifacts/private_root.h"
#include "runner/repositories/git_command.h"

namespace runner::artifacts {

namespace fs = std::filesystem;
using runnerprotocol::CodingArtifact;

namespace {

constexpr std::string_view kWorkspacePrefix = ".coding-artifact-";
constexpr std::string_view kManifestName = "manifest.json";
// The same limit as validateArtifactManifest uses, so a kept manifest too large to pass there is
// not reused either.
constexpr size_t kMaxKeptManifestBytes = 32768;
constexpr auto kRetention = std::chrono::hours(24 * 7);

// A full object ID in either case, 40 or 64 digits; abbreviated IDs and ref names do not pass.
inline constinit const base::Pattern kObjectIDPattern{"^(?:[0-9a-fA-F]{40}|[0-9a-fA-F]{64})$"};

base::Error staged(std::string stage, const base::Error& cause) {
  return runner::interfaces::captureStagedError(std::move(stage), cause);
}

std::unexpected<base::Error> stageFailure(std::string stage, std::string_view cause) {
  return base::fail(staged(std::move(stage), base::Error(std::string(cause))));
}

// States in which the control plane already holds a manifest digest, so the upload has to use the
// bytes that match it.
bool isWorkingState(std::string_view state) { return state == "prepared" || state == "uploading"; }

}  // namespace

// The bundle and the exact manifest bytes a capture uploads.
struct CodingArtifactManager::Export {
  std::string bundlePath;
  std::string manifestJSON;
  std::optional<gitartifact::Result> fresh;  // set when exported by this call
};

std::string codingArtifactIdempotencyKey(const runnerprotocol::Assignment& a) {
  std::string joined = a.organization_uuid;
  for (const std::string* part : {&a.runner_execution_uuid, &a.workspace_lease_uuid, &a.ticket_git_work_uuid}) {
    // The zero byte keeps the field boundaries in the hash: without it "ab" + "c" and "a" + "bc"
    // would give the same key.
    joined.push_back('\0');
    joined += *part;
  }
  return "coding-artifact-" + gitartifact::digestBytes(joined);
}

CodingArtifactManager::CodingArtifactManager(std::shared_ptr<controlplane::CodingArtifactControlPlane> control,
                                             std::shared_ptr<CodingArtifactTransfer> transfer,
                                             gitartifact::Exporter exporter, std::string root)
    : control_(std::move(control)),
      transfer_(std::move(transfer)),
      exporter_(std::move(exporter)),
      root_(std::move(root)) {}

base::Result<std::shared_ptr<CodingArtifactManager>> CodingArtifactManager::create(
    std::shared_ptr<controlplane::CodingArtifactControlPlane> control, std::shared_ptr<CodingArtifactTransfer> transfer,
    gitartifact::Exporter exporter, const std::string& root) {
  if (!control || !transfer) return base::fail("coding artifact control plane and transfer are required");
  // The manager keeps the path preparePrivateRoot returns, not the caller's spelling, and builds
  // its workspaces under it.
  std::string resolved = TRY(preparePrivateRoot(root));
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<CodingArtifactManager>(
      new CodingArtifactManager(std::move(control), std::move(transfer), std::move(exporter), std::move(resolved)));
}

base::Result<CodingArtifact> CodingArtifactManager::Capture(const base::Context& ctx,
                                                            const runnerprotocol::Assignment& assignment,
                                                            const runner::interfaces::WorktreeSnapshot& snapshot) {
  if (!control_ || !transfer_) return stageFailure("unavailable", "coding artifact capture is unavailable");
  if (snapshot.Dirty) {
    return stageFailure("dirty_or_unchanged_head", "coding artifact requires a clean committed worktree");
  }
  // The comparison ignores case, so one commit written in two cases is not mistaken for a change.
  if (!kObjectIDPattern.matches(assignment.base_oid) || !kObjectIDPattern.matches(snapshot.HeadOID) ||
      base::toLowerASCII(assignment.base_oid) == base::toLowerASCII(snapshot.HeadOID)) {
    return stageFailure("dirty_or_unchanged_head", "coding artifact requires an exact changed Git head");
  }
  auto format = repositories::runGit(ctx, snapshot.Path, {"rev-parse", "--show-object-format"});
  // A failed git call becomes an empty string and so ends in the same object_format failure as an
  // unknown format.
  const std::string objectFormat = format ? std::string(base::trimSpace(*format)) : "";
  if (objectFormat != "sha1" && objectFormat != "sha256") {
    return stageFailure("object_format", "coding artifact repository object format is unavailable");
  }

  runnerprotocol::CodingArtifactReserveInput reserve;
  reserve.repository_uuid = assignment.repository_uuid;
  reserve.work_uuid = assignment.ticket_git_work_uuid;
  // The key depends on the assignment alone, not on the head, so a repeated call asks for the same
  // artifact and may get back a record that is already past "reserved".
  reserve.idempotency_key = codingArtifactIdempotencyKey(assignment);
  reserve.format = std::string(runnerprotocol::kCodingArtifactFormat);
  reserve.object_format = objectFormat;
  // Both IDs go out in lower case, whichever case the assignment and snapshot used.
  reserve.base_oid = base::toLowerASCII(assignment.base_oid);
  reserve.head_oid = base::toLowerASCII(snapshot.HeadOID);
  reserve.session_uuid = assignment.agent_session_uuid;
  reserve.execution_uuid = assignment.runner_execution_uuid;
  reserve.workspace_lease_uuid = assignment.workspace_lease_uuid;
  reserve.expires_at = base::formatRFC3339Nano(base::now() + kRetention);
  auto reserved = control_->ReserveCodingArtifact(ctx, reserve);
  if (!reserved) return base::fail(staged("reserve", reserved.error()));
  // The reservation above does not state an organization, so the returned record is where a
  // mismatch shows. This comes before the workspace is touched.
  if (reserved->organization_uuid != assignment.organization_uuid) {
    return stageFailure("org_mismatch", "reserved coding artifact belongs to another organization");
  }
  // Hashing gives a name of fixed length without path characters, whatever the UUID holds: the
  // 17-character prefix and 32 hex digits. The same artifact maps to the same directory on each
  // call, which is how a kept export is found again.
  const std::string workspace =
      root_ + "/" + std::string(kWorkspacePrefix) + gitartifact::digestBytes(reserved->artifact_uuid).substr(0, 32);
  if (reserved->state == "available" || reserved->state == "verified") {
    // A capture that ended after marking it available may have left its export.
    (void)removePrivateTree(workspace);
    return *reserved;
  }
  // Other states, such as "deletion_pending", stop here before an export is made.
  if (reserved->state != "reserved" && !isWorkingState(reserved->state)) {
    return stageFailure("prepare", "coding artifact replay state is unusable");
  }

  auto result = finish(ctx, workspace, snapshot, *reserved);
  // Once a manifest may be frozen at the control plane, keep the export for
  // the next call: a re-export after a repack would not give the same bytes.
  const interfaces::CaptureStage* failed = result ? nullptr : result.error().payload<interfaces::CaptureStage>();
  // A failed prepare counts too, since the control plane may have frozen the manifest although its
  // answer was lost. Failures in other stages, such as tempdir or bundle_export, drop the
  // directory.
  const bool keep = failed && (failed->Stage == "prepare" || failed->Stage == "upload_start" ||
                               failed->Stage == "upload" || failed->Stage == "mark_available");
  // A failed removal is reported only after a successful capture, so it does not hide an earlier
  // error. The artifact is available by then, and the next call returns it through the branch
  // above, which tries the removal again.
  if (!keep && !removePrivateTree(workspace) && result) {
    return stageFailure("cleanup", "coding artifact private workspace cleanup failed");
  }
  return result;
}

base::Result<CodingArtifactManager::Export> CodingArtifactManager::exportOrReuse(
    const base::Context& ctx, const std::string& workspace, const runner::interfaces::WorktreeSnapshot& snapshot,
    const CodingArtifact& reserved) const {
  const std::string bundlePath = workspace + "/" + std::string(kBundleFileName);
  const std::string manifestPath = workspace + "/" + std::string(kManifestName);
  if (isWorkingState(reserved.state)) {
    auto kept = base::readFileBounded(manifestPath, kMaxKeptManifestBytes);
    // The kept manifest must hash to the digest in the record; one left by a different export does
    // not match and leads to a new export.
    if (kept && gitartifact::digestBytes(*kept) == reserved.manifest_sha256 && base::fileExists(bundlePath)) {
      return Export{bundlePath, std::move(*kept), std::nullopt};
    }
  }
  std::error_code ec;
  // Clears leftovers of an interrupted export so that an old bundle or manifest is not paired with
  // a new one.
  fs::remove(bundlePath, ec);
  fs::remove(manifestPath, ec);
  auto exported = exporter_.Export(ctx, snapshot.Path, bundlePath, artifactIdentity(reserved));
  if (!exported) return base::fail(staged("bundle_export", exported.error()));
  // The manifest is written after the bundle is complete, so a call that stops in between leaves
  // no manifest, and the next one will not reuse a partial export.
  if (auto written = base::atomicPrivateWrite(manifestPath, exported->ManifestJSON); !written) {
    return base::fail(staged("bundle_export", written.error()));
  }
  // Copied out first, because the whole export result is moved into fresh on the next line.
  std::string manifest = exported->ManifestJSON;
  return Export{bundlePath, std::move(manifest), std::move(*exported)};
}

base::Result<CodingArtifact> CodingArtifactManager::finish(const base::Context& ctx, const std::string& workspace,
                                                           const runner::interfaces::WorktreeSnapshot& snapshot,
                                                           CodingArtifact record) const {
  struct stat st {};
  // lstat does not follow links, so a symbolic link or a file at this path is removed and replaced
  // by a real directory, while an existing directory keeps its export.
  if (::lstat(workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    (void)removePrivateTree(workspace);
    if (::mkdir(workspace.c_str(), 0700) != 0) {
      return stageFailure("tempdir", "coding artifact private workspace could not be created");
    }
  }
  // Needed after mkdir as well: the umask can take bits away from the requested mode, and a
  // directory from an earlier call may have another one.
  if (::chmod(workspace.c_str(), 0700) != 0) {
    return stageFailure("tempdir", "coding artifact private workspace permissions could not be set");
  }
  const Export exported = TRY(exportOrReuse(ctx, workspace, snapshot, record));
  if (record.state == "reserved") {
    // exportOrReuse reuses files in the working states alone, so a reserved record comes with a
    // fresh export; the check guards the dereference below.
    if (!exported.fresh) return stageFailure("prepare", "coding artifact replay state is unusable");
    const gitartifact::Manifest& m = exported.fresh->Manifest;
    // Filled by position: the digest of the manifest first, then the digest, size and counts of
    // the bundle.
    runnerprotocol::CodingArtifactPrepareInput prepare{record.artifact_uuid, exported.fresh->ManifestSHA256,
                                                       m.bundle_sha256,      m.bundle_size_bytes,
                                                       m.object_count,       m.uncompressed_bytes};
    auto prepared = control_->PrepareCodingArtifact(ctx, prepare, record);
    if (!prepared) return base::fail(staged("prepare", prepared.error()));
    record = std::move(*prepared);
  }
  // Runs for fresh and reused exports alike, against the record as it stands after prepare, so a
  // digest or field the control plane returned differently stops the capture before the upload
  // starts.
  if (auto valid = validateArtifactManifest(exported.manifestJSON, record); !valid) {
    return base::fail(staged("manifest_validation", valid.error()));
  }
  // A record already in "uploading" skips this step and goes straight to sending the bytes again.
  if (record.state == "prepared") {
    auto started = control_->StartCodingArtifactUpload(ctx, record);
    if (!started) return base::fail(staged("upload_start", started.error()));
    record = std::move(*started);
  }
  // Sends the manifest text held in memory, the same bytes that were just validated, rather than
  // reading the file again.
  auto stored = transfer_->Upload(ctx, record, exported.bundlePath, exported.manifestJSON);
  if (!stored) return base::fail(staged("upload", stored.error()));
  // What the upload returned is passed on here, so the artifact becomes available only after its
  // transfer has succeeded.
  auto available = control_->MarkCodingArtifactAvailable(ctx, record, *stored);
  if (!available) return base::fail(staged("mark_available", available.error()));
  return std::move(*available);
}

}  // namespace runner::artifacts
