/*
 * Tests when the packager commits, builds, asks for approval, uploads, reuses a package or
 * refuses. Fixture sets up a real Git workspace with one input commit and gives the packager a
 * fixed clock and scripted uploader and approver fakes. Calls to Package on the same packager
 * build on each other: an unstored package and the count of builds carry over from one call to the
 * next. The tests therefore look at the returned status, the bundle paths the fakes saw and the
 * numbered directories on disk.
 */
#include "runner/sandbox/packager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/manual_clock.h"
#include "testkit/testkit.h"

namespace runner::sandbox {
namespace {

using runnertools::SandboxPackageRequest;
using runnertools::SandboxPackageResult;

// Scripted answers, one per call; the last one repeats. Records the bundle
// paths it was given.
class FakeUploader : public SandboxArtifactUploader {
 public:
  // Must hold at least one entry, because front() is called without a check. A test that assigns a
  // new list also replaces the repeating last answer.
  std::deque<base::Result<std::string>> answers{std::string("object-1")};
  std::vector<std::string> bundles;
  std::vector<std::string> manifests;
  base::Result<std::string> Upload(const base::Context&, const sandboxworkspace::Package& package) override {
    // Paths are recorded before the answer is chosen, so failed uploads count in bundles as well.
    bundles.push_back(package.BundlePath);
    manifests.push_back(package.ManifestJSON);
    auto answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
};

// Works like FakeUploader, with an empty success as the default answer. A repeated path in bundles
// means the same package was put to the requester again.
class FakeApprover : public SandboxPackageApprover {
 public:
  std::deque<base::Result<>> answers{base::Result<>{}};
  std::vector<std::string> bundles;
  base::Result<> Approve(const base::Context&, const sandboxworkspace::Package& package) override {
    bundles.push_back(package.BundlePath);
    auto answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
};

// The members build on one another in declaration order: root needs dir, and workspace and git
// need root. Moving one up would use a member that is not yet initialised.
struct Fixture {
  testkit::TempDir dir;
  std::string root = testkit::real(dir.str());
  std::string workspace = root + "/workspace";
  // Git's private directory lies beside the workspace, so its files do not show up as changes to
  // be packaged.
  sandboxworkspace::Git git{"", root + "/git"};
  std::string input;
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  std::shared_ptr<FakeApprover> approver = std::make_shared<FakeApprover>();

  Fixture() {
    std::filesystem::create_directory(workspace);
    write("input.txt", "input\n");
    // The input commit has to exist before a packager is used. Its id is what an unchanged
    // workspace reports as its result.
    input = MUST(git.initInput(testkit::ctx(), workspace));
  }
  void write(const std::string& rel, const std::string& content) { testkit::writeFile(workspace + "/" + rel, content); }
  // Each call gives a new packager with its own state, but they share the workspace, the package
  // directory and the fakes.
  std::unique_ptr<SandboxExecutionPackager> packager(bool requiresApproval = false, bool withApprover = true) {
    sandboxworkspace::Manifest identity;
    identity.SandboxUUID = "execution-1";
    identity.SourceSHA256 = std::string(64, 'd');
    identity.ImageDigest = "sha256:" + std::string(64, 'e');
    identity.NetworkPolicy = "deny";
    return std::make_unique<SandboxExecutionPackager>(SandboxExecutionPackagerOptions{
        .Git = git,
        .Workspace = workspace,
        .PrivateRoot = root + "/packages",
        .Identity = identity,
        .Uploader = uploader,
        .RequiresApproval = requiresApproval,
        .Approver = withApprover ? approver : nullptr,
        .Time = std::make_shared<testkit::ManualClock>(base::SystemTime(std::chrono::seconds(1800000000))),
    });
  }
  std::string head() { return MUST(git.head(testkit::ctx(), workspace)); }
  // The packages built so far: each build takes the next numbered
  // directory, whatever became of the earlier ones.
  int packagesBuilt() const {
    int last = 0;
    std::error_code ec;
    // With the error code passed in, a missing directory gives an empty iteration instead of an
    // exception, so the answer is 0 before the first build.
    for (const auto& entry : std::filesystem::directory_iterator(root + "/packages", ec)) {
      const std::string name = entry.path().filename().string();
      // "package-" has eight characters, so "package-10" yields 10. The numbers are compared as
      // integers and the highest one counts, so packages that were removed do not lower the
      // result.
      if (name.starts_with("package-")) last = std::max(last, std::stoi(name.substr(8)));
    }
    return last;
  }
};

// "<code>" of the tool error (with "+retry" when retryable), else the text.
std::string failure(const base::Result<SandboxPackageResult>& r) {
  if (r) return "ok";
  const auto* coded = base::find<runnertools::ToolError>(r.error());
  if (!coded) return r.error().text();
  // A retryable upload failure thus reads "sandbox_package_upload_failed+retry: ...", and one
  // comparison covers code, retry flag and message.
  return coded->Code + (coded->Retryable ? "+retry" : "") + ": " + coded->Message;
}

TEST(SandboxExecutionPackager, BuildsStoresAndRecordsTheManifest) {
  Fixture f;
  auto packager = f.packager();
  f.write("result.txt", "result\n");
  SandboxPackageRequest request;
  // The log path is set to a recognisable value only to prove below that it stays out of the
  // manifest, which carries the log's hash.
  request.Commands.push_back({.Argv = {"make"},
                              .WorkingDir = ".",
                              .ExitCode = 0,
                              .DurationMS = 12,
                              .LogSHA256 = std::string(64, 'a'),
                              .LogBytes = 40,
                              .LogPath = "/logs/1.log"});
  auto r = packager->Package(testkit::ctx(), request);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Status, "uploaded");
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->InputOID, f.input);
  EXPECT_EQ(r->ResultOID, f.head());
  EXPECT_EQ(r->Format, "git_bundle_v3");
  EXPECT_EQ(r->StorageObjectUUID, "object-1");
  EXPECT_EQ(r->ArtifactSHA256.size(), 64u);
  EXPECT_GT(r->SizeBytes, 0);
  ASSERT_EQ(f.uploader->bundles, std::vector<std::string>{f.root + "/packages/package-1/result.bundle"});
  const std::string manifest = f.uploader->manifests.at(0);
  EXPECT_NE(manifest.find(R"("sandbox_uuid":"execution-1")"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"("network_policy":"deny")"), std::string::npos) << manifest;
  // Equals the start of the manual clock, so the time stamp comes from the Time option and not
  // from the system clock.
  EXPECT_NE(manifest.find(R"("created_at":1800000000)"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(R"("commands":[{"argv":["make"],"cwd":".","exit_code":0,"duration_ms":12,)"
                          R"("timed_out":false,"output_exceeded":false,"log_sha256":")"),
            std::string::npos)
      << manifest;
  EXPECT_EQ(manifest.find("/logs/1.log"), std::string::npos) << manifest;
  EXPECT_EQ(testkit::fileMode(f.root + "/packages/package-1"), 0700);
}

TEST(SandboxExecutionPackager, DecidesBetweenUnchangedRebuiltAndStoredAgain) {
  Fixture f;
  auto packager = f.packager();
  // Nothing changed and nothing unstored: nothing is built.
  auto unchanged = packager->Package(testkit::ctx(), {});
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  // The whole encoding is compared, so it also shows that fields without a value, such as the
  // storage object, are left out. The input id is present but empty.
  EXPECT_EQ(base::json::encode(base::json::toValue(*unchanged)),
            R"({"status":"unchanged","changed":false,"input_oid":"","result_oid":")" + f.input +
                R"(","format":"git_bundle_v3"})");
  EXPECT_TRUE(f.uploader->bundles.empty());
  // Asking for the input builds a package of it.
  auto withInput = packager->Package(testkit::ctx(), {.IncludeInput = true});
  ASSERT_TRUE(withInput) << withInput.error().text();
  EXPECT_EQ(withInput->Status, "uploaded");
  // The package is uploaded on request although the result equals the input, so "uploaded" does
  // not imply a change.
  EXPECT_FALSE(withInput->Changed);
  EXPECT_EQ(f.packagesBuilt(), 1);

  // An upload that fails keeps the package for the next call.
  f.uploader->answers = {base::Result<std::string>(base::fail("store down")), std::string("object-2")};
  f.write("more.txt", "more\n");
  EXPECT_EQ(failure(packager->Package(testkit::ctx(), {})),
            "sandbox_package_upload_failed+retry: the package was built but could not be stored");
  auto again = packager->Package(testkit::ctx(), {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->StorageObjectUUID, "object-2");
  EXPECT_TRUE(again->Changed);  // the result of the build it stored
  EXPECT_EQ(f.packagesBuilt(), 2);
  ASSERT_EQ(f.uploader->bundles.size(), 3u);
  // The second and third uploads name the same bundle: the retry stored the package already built.
  // Together with the package of the input that makes three uploads but only two builds.
  EXPECT_EQ(f.uploader->bundles[1], f.uploader->bundles[2]);

  // An unstored input-less package is not reused for a request of the input.
  f.uploader->answers = {base::Result<std::string>(base::fail("store down")), std::string("object-3")};
  f.write("third.txt", "3\n");
  // The first 29 characters are exactly the code, so the retry flag and message are not compared
  // again.
  EXPECT_EQ(failure(packager->Package(testkit::ctx(), {})).substr(0, 29), "sandbox_package_upload_failed");
  auto rebuilt = packager->Package(testkit::ctx(), {.IncludeInput = true});
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  // Package 1 held the input, 2 the retried change, 3 the unstored one, and 4 is the new build
  // that includes the input.
  EXPECT_EQ(f.packagesBuilt(), 4);
  EXPECT_EQ(f.uploader->bundles.back(), f.root + "/packages/package-4/result.bundle");
}

TEST(SandboxExecutionPackager, WaitsForApprovalAndDropsADeniedPackage) {
  Fixture f;
  auto packager = f.packager(true);
  // The first answer is a failure other than a denial, which must leave the package waiting. The
  // second one approves it.
  f.approver->answers = {base::Result<>(base::fail("sandbox package approval is still pending: context canceled")),
                         base::Result<>{}};
  f.write("a.txt", "a\n");
  EXPECT_EQ(failure(packager->Package(testkit::ctx(), {})),
            "sandbox_package_awaiting_approval+retry: the requester has not approved storing this package yet");
  EXPECT_TRUE(f.uploader->bundles.empty());
  auto approved = packager->Package(testkit::ctx(), {});
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_EQ(approved->Status, "uploaded");
  EXPECT_EQ(f.packagesBuilt(), 1);
  // The approver was asked twice about package 1, so the second call took up the waiting package
  // instead of building another.
  EXPECT_EQ(f.approver->bundles, (std::vector<std::string>(2, f.root + "/packages/package-1/result.bundle")));

  f.approver->answers = {base::Result<>(base::fail(errSandboxPackageDenied()))};
  f.write("b.txt", "b\n");
  EXPECT_EQ(failure(packager->Package(testkit::ctx(), {})),
            "sandbox_package_denied: the requester denied storing this package");
  auto after = packager->Package(testkit::ctx(), {});
  ASSERT_TRUE(after) << after.error().text();
  // The approver would still deny, so "unchanged" also shows that the denied package was dropped
  // and not put to the requester again.
  EXPECT_EQ(after->Status, "unchanged");
  EXPECT_EQ(after->ResultOID, f.head());
  EXPECT_EQ(f.uploader->bundles.size(), 1u);

  // The workspace has no new change at this point, so IncludeInput is needed to make the new
  // packager get as far as the approval.
  auto noApprover = f.packager(true, false);
  EXPECT_EQ(failure(noApprover->Package(testkit::ctx(), {.IncludeInput = true})),
            "sandbox_package_needs_approval: storing this package needs the requester's approval, which this "
            "runner cannot request");
}

TEST(SandboxExecutionPackager, BuildsAtMostTenPackagesNumberedInBuildOrder) {
  Fixture f;
  auto packager = f.packager();
  // A taken number stays taken when its build fails.
  std::filesystem::create_directories(f.root + "/packages");
  // A plain file under the name of the second package makes creating that directory fail.
  testkit::writeFile(f.root + "/packages/package-2", "in the way");
  for (int i = 1; i <= 10; ++i) {
    f.write("n.txt", std::to_string(i));
    auto r = packager->Package(testkit::ctx(), {});
    if (i == 2) {
      EXPECT_EQ(failure(r), "sandbox package directory could not be created");
      continue;
    }
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    // The number in the path equals the loop counter, also after the failure at 2: the third call
    // gets package-3 and does not try 2 again.
    EXPECT_EQ(f.uploader->bundles.back(), f.root + "/packages/package-" + std::to_string(i) + "/result.bundle");
  }
  // With the tenth stored, the limit is reported before anything is committed.
  f.write("n.txt", "11");
  EXPECT_EQ(failure(packager->Package(testkit::ctx(), {.IncludeInput = true})),
            "sandbox_package_limit: this sandbox already produced 10 packages");
  // The last commit still holds "10", so the refused call left the change to "11" uncommitted.
  EXPECT_EQ(MUST(f.git.run(testkit::ctx(), f.workspace, {"show", "HEAD:n.txt"})), "10");
}

TEST(SandboxExecutionPackager, ReportsTheLimitForAChangeWhileTheLastPackageIsUnstored) {
  Fixture f;
  auto packager = f.packager();
  for (int i = 1; i <= 10; ++i) {
    // The single failing answer repeats, so the tenth package stays unstored until the answers are
    // replaced further down.
    if (i == 10) f.uploader->answers = {base::Result<std::string>(base::fail("store down"))};
    f.write("n.txt", std::to_string(i));
    (void)packager->Package(testkit::ctx(), {});
  }
  EXPECT_EQ(f.packagesBuilt(), 10);
  f.write("n.txt", "11");
  // Unlike in the test before, an unstored package exists. Whether it can still be stored depends
  // on the workspace being unchanged, which is found out only by committing.
  EXPECT_EQ(failure(packager->Package(testkit::ctx(), {})),
            "sandbox_package_limit: this sandbox already produced 10 packages");
  // The change was committed all the same.
  EXPECT_EQ(MUST(f.git.run(testkit::ctx(), f.workspace, {"show", "HEAD:n.txt"})), "11");
  // The unstored tenth package lacks that commit: it is not stored as the result.
  f.uploader->answers = {std::string("object-10")};
  EXPECT_EQ(failure(packager->Package(testkit::ctx(), {})),
            "sandbox_package_limit: this sandbox already produced 10 packages");
  // Nine uploads were stored and the tenth failed. An eleventh entry would mean that the outdated
  // package had been offered again, now that the uploader would accept it.
  EXPECT_EQ(f.uploader->bundles.size(), 10u);
}

TEST(SandboxExecutionPackager, PassesWorkspaceRefusalsOnAsToolErrors) {
  Fixture f;
  auto packager = f.packager();
  EXPECT_EQ(failure(packager->Package(testkit::ctx(), {.Paths = {"a/.git/config"}})),
            "path_outside_workspace: package path is not a workspace-relative path");
  // The path is refused before a number is taken, so a bad request does not use up one of the ten
  // packages.
  EXPECT_EQ(f.packagesBuilt(), 0);
}

}  // namespace
}  // namespace runner::sandbox
