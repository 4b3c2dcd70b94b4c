/*
 * Checks how an environment build becomes two buildctl runs whose identities must agree. The
 * fixture points a valid config at a fake buildctl, which records its argument vectors and hands
 * out evidence files that tests can replace for both runs or for one. Tests then compare the
 * written assets, the arguments, the resulting digests or the error code. Others call the helpers
 * directly: plan choice, image tags, failure classification, output limits, hiding of secrets in
 * failure tails, and cleanup. Work lands under the private work root by build and then lease, so
 * cases sharing a root must clean up after themselves.
 */
#include "runner/environmentbuild/materializer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/buildctl.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/builder_fixture.h"
#include "runner/environmentbuild/templates.h"
#include "runnerprotocol/outside_text.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace runner::environmentbuild {
namespace {

using runnerprotocol::EnvironmentBuild;
using testing::codeOf;
using testing::nodeBuild;

// These three are the digests expected for the evidence the fake exports when a test sets none. If
// the fake's default files change, these values change with them.
constexpr std::string_view kRuntimeDigest =
    "sha256:3227ed0614bb57255f2bde87551b9c1518eb4c8a4374cb40557d5bac62e7129f";
constexpr std::string_view kBundleDigest = "sha256:d801aa1fb7ddcc330a5e3173372ea6af4a3d08ec58074478e85aa5603e926658";
constexpr std::string_view kLockDigest = "sha256:3f9af3294894e72075e946667cabdfdb02d358d3dc2a0e71c8e8131603dace28";

// Gives "" for success, so a table row that should pass simply wants an empty string.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "" : codeOf(r.error());
}

class Materializer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.join("bin"));
    std::filesystem::create_directories(dir_.join("source"));
    // The fake has to exist before its path goes into the config, and validate() runs last so that
    // it judges the config the tests really use.
    buildctl_ = std::make_unique<fakes::FakeBuildctl>(testkit::real(dir_.join("bin")));
    config_ = testing::validConfig(dir_);
    config_.buildctl_path = buildctl_->path();
    ASSERT_TRUE(config_.validate());
  }

  // Called by each test rather than by SetUp, so a test can still edit config_ first, as the
  // remote daemon test does.
  BuildctlEnvironmentMaterializer make() {
    return BuildctlEnvironmentMaterializer(config_, std::make_shared<BoundedEnvironmentCommandRunner>());
  }

  EnvironmentBuildSource source() const { return {.Path = testkit::real(dir_.join("source")), .Profile = {}}; }
  // The path runs work root, build, lease, assets. Because the build comes above the lease,
  // removing one directory clears each lease of that build.
  std::string assets() const { return config_.private_work_root + "/build-1/lease-1/assets"; }

  testkit::TempDir dir_;
  std::unique_ptr<fakes::FakeBuildctl> buildctl_;
  EnvironmentBuilderConfig config_;
};

// The plain success case, and the one place where the complete extend.json is pinned. No evidence
// is set, so both runs export the same files.
TEST_F(Materializer, TwoAgreeingRunsGiveTheMaterialization) {
  auto m = make();
  auto result = m.MaterializeEnvironment(testkit::ctx(), nodeBuild(), source());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->schema, "runner-environment-materialization-v1");
  // pnpm is listed under the Node image's digest, so two toolchains can share one image.
  const std::map<std::string, std::string> toolchains = {{"node", testing::kNodeDigest},
                                                         {"pnpm", testing::kNodeDigest}};
  EXPECT_EQ(result->toolchain_image_digests, toolchains);
  const EnvironmentBuildRun run{.image_digest = "sha256:" + std::string(64, 'a'),
                                .runtime_manifest_digest = std::string(kRuntimeDigest),
                                .dependency_bundle_digest = std::string(kBundleDigest),
                                .dependency_lock_digest = std::string(kLockDigest)};
  // Both runs are reported, not just one, and they are equal in all four digests.
  EXPECT_EQ(result->runs, (std::vector<EnvironmentBuildRun>{run, run}));
  EXPECT_EQ(testkit::readFile(assets() + "/Dockerfile.environment"), nodePnpmTemplate());
  // The spec is readable and writable by its owner alone, and its directory is closed to other
  // users.
  EXPECT_EQ(testkit::fileMode(assets() + "/extend.json"), 0600);
  EXPECT_EQ(testkit::fileMode(assets()), 0700);
  // Compared as text, so key order and spacing count as well as values. Reordering the fields in
  // the writer breaks this test even though the JSON would mean the same.
  EXPECT_EQ(
      testkit::readFile(assets() + "/extend.json"),
      R"({"schema":"talvendo.runner-environment-extend.v1","environment_id":"node-22",)"
      R"("base_manifest_path":"/opt/talvendo/environment/manifest.json",)"
      R"("base_runtime_manifest_digest":")" + testing::kManifestDigest +
          R"(","agent_runner_image_digest":")" + testing::kAgentDigest +
          R"(","dependency_root":"/opt/talvendo/dependencies",)"
          R"("runtime_manifest_path":"/opt/talvendo/environment/manifest.json",)"
          R"("required_toolchains":{"node":"22.11.0","pnpm":"9.12.3"},)"
          R"("dependency_bundle":{"repository_root":"/opt/talvendo/dependencies/repository-pnpm/repository",)"
          R"("repository_lock_files":["package.json","pnpm-lock.yaml"],"runtime_families":["node"],)"
          R"("bundle_root":"/opt/talvendo/dependencies/repository-pnpm",)"
          R"("lock_manifest_path":"repository-lock.json","bundle_manifest_path":"bundle-manifest.json",)"
          R"("required_paths":["repository/package.json","repository/pnpm-lock.yaml","src"],)"
          R"("command_environment":{"CI":"true","NPM_CONFIG_AUDIT":"false",)"
          R"("NPM_CONFIG_CACHE":"/tmp/talvendo-npm-cache","NPM_CONFIG_FUND":"false",)"
          R"("NPM_CONFIG_OFFLINE":"true","pnpm_config_verify_deps_before_run":"false"}}})");
}

TEST_F(Materializer, LocalDaemonArgumentVectors) {
  auto m = make();
  ASSERT_TRUE(m.MaterializeEnvironment(testkit::ctx(), nodeBuild(), source()));
  const auto calls = buildctl_->invocations();
  // Two runs with two calls each: run 1 image, run 1 evidence, run 2 image, run 2 evidence. The
  // indexes below and the invocation numbers in the failure table rest on this order.
  ASSERT_EQ(calls.size(), 4u);
  const std::string a = assets();
  const std::string src = source().Path;
  // Both calls of a run share these arguments, with "run-2" as the nonce here. Images are named by
  // digest, so a tag that moves cannot change the inputs between the runs.
  const std::vector<std::string> common = {
      "--addr", "unix:///run/buildkit/buildkitd.sock", "build", "--frontend", "dockerfile.v0", "--local",
      "context=" + a, "--local", "dockerfile=" + a, "--local", "repository=" + src, "--opt",
      "filename=Dockerfile.environment", "--opt", "context:repository=local:repository", "--opt",
      "build-arg:BASE_RUNNER_IMAGE=registry.example.com/base/runner@" + testing::kBaseDigest, "--opt",
      "build-arg:BASE_RUNNER_IMAGE_DIGEST=" + testing::kBaseDigest, "--opt",
      "build-arg:BASE_RUNTIME_MANIFEST_DIGEST=" + testing::kManifestDigest, "--opt",
      "build-arg:AGENT_RUNNER_IMAGE_DIGEST=" + testing::kAgentDigest, "--opt",
      "build-arg:PROFILE_ENVIRONMENT_ID=node-22", "--opt", "build-arg:PROFILE_BUILD_NONCE=run-2", "--opt",
      "build-arg:SOURCE_DATE_EPOCH=0", "--opt", "build-arg:NODE_TOOLCHAIN_IMAGE=docker.io/library/node@" +
      testing::kNodeDigest, "--opt", "build-arg:NODE_VERSION=22.11.0", "--opt", "build-arg:PNPM_VERSION=9.12.3",
      "--opt", "build-arg:PNPM_SPEC=pnpm@9.12.3+sha512.abc"};
  // The image call pushes and writes its digest to a metadata file; the evidence call exports
  // files into a local directory. Each run has its own subdirectory, so run 2 cannot read what run
  // 1 left behind.
  auto image = common;
  image.insert(image.end(), {"--opt", "target=runtime", "--output",
                             "type=image,name=registry.example.com:5000/environments/runner:environment-build-1-"
                             "attempt-1-run-2,push=true,oci-mediatypes=true,rewrite-timestamp=true",
                             "--metadata-file", a + "/run-2/metadata.json"});
  auto evidence = common;
  evidence.insert(evidence.end(), {"--opt", "target=evidence", "--output", "type=local,dest=" + a + "/run-2/evidence"});
  EXPECT_EQ(calls[2], image);
  EXPECT_EQ(calls[3], evidence);
  // Position 26 is the nonce's value, counted from zero. An argument added ahead of it shifts the
  // index.
  EXPECT_EQ(calls[0][26], "build-arg:PROFILE_BUILD_NONCE=run-1");
}

TEST_F(Materializer, RemoteDaemonGetsTheThreeTLSPairsRightAfterTheAddress) {
  const std::string pem = testkit::real(dir_.str()) + "/tls.pem";
  // One file serves all three TLS paths, because the test is about which flags appear and where,
  // not about what a certificate holds.
  testkit::writeFile(pem, "pem");
  config_.buildkit_address = "tcp://buildkit.internal:1234";
  config_.buildkit_tls_ca_cert_path = config_.buildkit_tls_cert_path = config_.buildkit_tls_key_path = pem;
  auto m = make();
  ASSERT_TRUE(m.MaterializeEnvironment(testkit::ctx(), nodeBuild(), source()));
  const auto calls = buildctl_->invocations();
  ASSERT_FALSE(calls.empty());
  // Nine entries: two for the address, six for the TLS flags with their paths, and then "build".
  // The TLS flags are global options of buildctl, so they have to come before the subcommand.
  const std::vector<std::string> head(calls[0].begin(), calls[0].begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{"--addr", "tcp://buildkit.internal:1234", "--tlscacert", pem, "--tlscert",
                                            pem, "--tlskey", pem, "build"}));
}

// Invocations are numbered from 1, so failing 1 hits the first image build, 2 the first export and
// 3 the second image build. The same command can thus yield different codes, depending on its
// output. For the evidence limit, 1048576 bytes pass and 1048577 do not.
TEST_F(Materializer, FailuresCarryTheirCodes) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeBuildctl&, EnvironmentBuild&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"agent digest differs", [](auto&, auto& b) { b.agent_runner_digest = testing::kNodeDigest; },
       "build_failed: requested base runtime is not the reconciled builder identity"},
      {"push refused",
       [](auto& f, auto&) { f.failInvocation(1, "ERROR: FAILED TO PUSH: connection refused"); },
       "registry_unavailable: environment image build or publication failed"},
      {"daemon gone", [](auto& f, auto&) { f.failInvocation(3, "failed to dial gRPC: connection refused"); },
       "builder_unavailable: environment image build or publication failed"},
      {"step failed",
       [](auto& f, auto&) { f.failInvocation(1, "process \"/bin/sh -c pnpm install\" did not complete successfully: unauthorized"); },
       "build_failed: environment image build or publication failed"},
      {"upper-case digest", [](auto& f, auto&) { f.setImageDigest("sha256:" + std::string(64, 'A')); },
       "publication_failed: environment image digest is unavailable"},
      {"digest not text", [](auto& f, auto&) { f.setRawMetadata(R"({"containerimage.digest":7})"); },
       "publication_failed: environment image digest is unavailable"},
      {"export fails", [](auto& f, auto&) { f.failInvocation(2, "no space left"); },
       "build_failed: environment manifests could not be exported"},
      {"empty runtime manifest", [](auto& f, auto&) { f.setEvidence("runtime-manifest.json", ""); },
       "build_failed: runtime manifest evidence is invalid"},
      {"lock one byte over", [](auto& f, auto&) { f.setEvidence("repository-lock.json", std::string((1 << 20) + 1, 'x')); },
       "build_failed: dependency lock evidence is invalid"},
      {"lock at the limit", [](auto& f, auto&) { f.setEvidence("repository-lock.json", std::string(1 << 20, 'x')); },
       ""},
      {"lock drifts", [](auto& f, auto&) { f.setRunEvidence("run-2", "repository-lock.json", "{}"); },
       "reproducibility_mismatch: two environment builds produced different identities"},
  };
  for (const auto& c : cases) {
    // A new directory and fake for each row keep recorded calls and scripted failures from
    // reaching the next one. The source and the private work root are still shared.
    testkit::TempDir dir;
    std::filesystem::create_directories(dir.join("bin"));
    fakes::FakeBuildctl fake(testkit::real(dir.join("bin")));
    auto config = config_;
    config.buildctl_path = fake.path();
    EnvironmentBuild build = nodeBuild();
    c.change(fake, build);
    BuildctlEnvironmentMaterializer m(config, std::make_shared<BoundedEnvironmentCommandRunner>());
    EXPECT_EQ(outcome(m.MaterializeEnvironment(testkit::ctx(), build, source())), c.want) << c.name;
    // The identity check comes before any work: no command has run and no directory has been made.
    if (c.name == "agent digest differs") {
      EXPECT_TRUE(fake.invocations().empty());
      EXPECT_FALSE(std::filesystem::exists(config.private_work_root + "/build-1"));
    }
    if (c.name == "push refused") {
      EXPECT_EQ(fake.invocations().size(), 1u) << "run 2 never starts";
    }
    // The work root is common to the rows, so the build's directory goes before the next row
    // starts. This also shows that Cleanup works after a failed build and when nothing was
    // created.
    ASSERT_TRUE(m.Cleanup(build));
  }
}

// Two bundles with the same 16 paths differ in size for all but the first, which is more than the
// message will list.
TEST_F(Materializer, DriftNamesTheFieldsAndTheFirstTwelveBundleEntries) {
  std::string one = R"({"entries":[)";
  std::string two = R"({"entries":[)";
  for (int i = 0; i < 16; ++i) {
    // The padding gives p00 to p15, so sorting by text and by number agree and the expected list
    // holds either way.
    const std::string path = "p" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    one += std::string(i ? "," : "") + R"({"path":")" + path + R"(","kind":"file","size":1,"mode":420})";
    // Entry 0 has size 1 in both bundles. Entries 1 to 15 have size 1 in run 1 and 2 in run 2,
    // which makes 15 differences.
    two += std::string(i ? "," : "") + R"({"path":")" + path + R"(","kind":"file","size":)" +
           (i == 0 ? "1" : "2") + R"(,"mode":420})";
  }
  buildctl_->setRunEvidence("run-1", "bundle-manifest.json", one + "]}");
  buildctl_->setRunEvidence("run-2", "bundle-manifest.json", two + "]}");
  auto m = make();
  auto result = m.MaterializeEnvironment(testkit::ctx(), nodeBuild(), source());
  ASSERT_FALSE(result);
  // The error's own text is the fixed mismatch message, as the failure table shows. The details
  // sit in its first cause.
  const std::string cause = result.error().causes().at(0).text();
  // The other two evidence files are the same in both runs, so dependency_bundle is the first
  // field named.
  EXPECT_TRUE(cause.starts_with("drifted: dependency_bundle sha256:")) << cause;
  // The count covers all 15 differences, but the list stops at 12: p13 to p15 are counted and not
  // named.
  EXPECT_TRUE(cause.ends_with("; entries: 15 differing, first 12: differs p01, differs p02, differs p03, differs p04, "
                              "differs p05, differs p06, differs p07, differs p08, differs p09, differs p10, "
                              "differs p11, differs p12"))
      << cause;
  // When there are no manifests to compare, the description falls back to a word, so a missing
  // file cannot replace the drift error itself.
  EXPECT_EQ(describeBundleEntryDrift(config_.private_work_root + "/nowhere"), "unavailable");
}

TEST(BuildPlan, RefusesToolchainsOutsideTheCatalogs) {
  testkit::TempDir dir;
  const auto config = testing::validConfig(dir);
  using Build = EnvironmentBuild;
  // Family, dependency kind and toolchains change together, because a mismatch among them is
  // refused, as the last row shows. Rows that need a faulty Go or Python build start from these
  // and spoil one thing.
  const auto go = [](Build& b) {
    b.runtime_family = "go";
    b.specification.dependency_kind = "go-mod";
    b.toolchains = std::map<std::string, std::string>{{"go", "1.23.4"}};
  };
  const auto python = [](Build& b) {
    b.runtime_family = "python";
    b.specification.dependency_kind = "python-uv";
    b.toolchains = std::map<std::string, std::string>{{"python", "3.12.8"}, {"uv", "0.5.0"}};
  };
  // The expected texts need each row to start from an untouched nodeBuild(): if Node "20" stayed
  // in place, the pnpm row would report Node instead. An extra third toolchain is reported under
  // pnpm's message, and a version of only spaces is refused like an unknown one.
  testkit::checkRows<Build>(
      nodeBuild(),
      {
          {"node", [](Build&) {}, ""},
          {"node not in catalog", [](Build& b) { (*b.toolchains)["node"] = "20"; },
           "build_failed: requested Node toolchain is not in the trusted catalog"},
          {"pnpm not in catalog", [](Build& b) { (*b.toolchains)["pnpm"] = "8"; },
           "build_failed: requested pnpm toolchain is not in the trusted catalog"},
          {"a third toolchain", [](Build& b) { (*b.toolchains)["python"] = "3.12.8"; },
           "build_failed: requested pnpm toolchain is not in the trusted catalog"},
          {"go", go, ""},
          {"go with two", [&](Build& b) { go(b); (*b.toolchains)["uv"] = "1"; },
           "build_failed: requested Go toolchain is not in the trusted catalog"},
          {"python", python, ""},
          {"python blank uv", [&](Build& b) { python(b); (*b.toolchains)["uv"] = "  "; },
           "build_failed: requested Python toolchain is not in the trusted catalog"},
          {"node with go modules", [](Build& b) { b.specification.dependency_kind = "go-mod"; },
           "dependency_resolution_failed: repository dependency profile is not supported by this environment builder"},
      },
      [&](const Build& b) -> base::Result<std::string> {
        auto plan = buildPlan(config, b);
        // Rebuilds the error as "code: message" so that its text matches the rows, which check
        // both parts.
        if (!plan) return base::fail(base::Error(codeOf(plan.error())));
        return std::string(plan->Template);
      });
}

// A Python build needs a wheels directory inside the source, and the repository may already hold
// something of that name.
TEST_F(Materializer, PythonBuildsRefuseAWheelsLinkInTheSource) {
  EnvironmentBuild build = nodeBuild();
  build.runtime_family = "python";
  build.specification.dependency_kind = "python-uv";
  build.toolchains = std::map<std::string, std::string>{{"python", "3.12.8"}, {"uv", "0.5.0"}};
  std::filesystem::create_directory(dir_.join("elsewhere"));
  // The link points to a real directory outside the source. Following it would put the build's
  // files there, so it has to be refused even though the target exists.
  std::filesystem::create_directory_symlink(dir_.join("elsewhere"), dir_.join("source/wheels"));
  auto m = make();
  EXPECT_EQ(outcome(m.MaterializeEnvironment(testkit::ctx(), build, source())),
            "build_failed: private wheel directory could not be created");
  // Removes the link and not its target. The same build then succeeds, which shows that the link
  // alone was the cause, and a real directory is made in its place.
  std::filesystem::remove(dir_.join("source/wheels"));
  ASSERT_TRUE(m.MaterializeEnvironment(testkit::ctx(), build, source()));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.join("source/wheels")));
  EXPECT_EQ(testkit::readFile(assets() + "/Dockerfile.environment"), pythonUvTemplate());
}

TEST(EnvironmentBuildTag, CleansTheBuildUUID) {
  EnvironmentBuild build;
  // The text is lower-cased, the colon becomes a dash because a tag may not contain one, and the
  // dot stays: "build-42.x".
  build.environment_build_uuid = "Build:42.X";
  build.attempt_count = 3;
  EXPECT_EQ(environmentBuildTag(build, 2), "environment-build-42.x-attempt-3-run-2");
  // The leading dashes go and the rest is cut to 80 characters. The whole tag is then 12 + 80 + 16
  // = 108 characters, within the 128 that a registry tag may have.
  build.environment_build_uuid = "--" + std::string(90, 'A') + "@@";
  EXPECT_EQ(environmentBuildTag(build, 1), "environment-" + std::string(80, 'a') + "-attempt-3-run-1");
}

// Several texts fit more than one list, so the order of the lists decides the code.
TEST(ClassifyBuildctlFailure, FirstMatchingListWins) {
  // The first row names both a push failure and a refused connection, and the push wins. In the
  // second, a failed build step wins over "unauthorized", which may be the step's own output. Text
  // that fits no list counts as registry_unavailable.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"FAILED TO PUSH after connection refused", "registry_unavailable"},
      {"did not complete successfully: unauthorized", "build_failed"},
      {"failed to compute cache key", "build_failed"},
      {"rpc error: code = Unavailable", "builder_unavailable"},
      {"write: Broken Pipe", "builder_unavailable"},
      // Lower-casing is Unicode's: the Kelvin sign reads as "k".
      {"write: BRO\u212AEN PIPE", "builder_unavailable"},
      {"denied: requested access", "registry_unavailable"},
      {"something else", "registry_unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyBuildctlFailure(base::Error(c.text)), c.want) << c.text;
}

TEST(BoundedCommandRunner, KeepsTheFirstMebibyteAndTailsFailures) {
  BoundedEnvironmentCommandRunner runner;
  // The command writes 2097152 bytes and 1048576 are kept. The rest must still be read, since a
  // command whose pipe is full would block and never exit. Going over the limit is not an error.
  auto flood = runner.Run(testkit::ctx(), "/bin/sh", {"-c", "head -c 2097152 /dev/zero | tr '\\0' x; echo done >&2"});
  ASSERT_TRUE(flood) << flood.error().text();
  EXPECT_EQ(*flood, std::string(1 << 20, 'x'));

  // A failure without output still gets a readable tail after the status, not an empty one.
  auto silent = runner.Run(testkit::ctx(), "/bin/sh", {"-c", "exit 3"});
  EXPECT_EQ(testkit::errorText(silent), "exit status 3: <no output>");

  auto chatty = runner.Run(testkit::ctx(), "/bin/sh",
                           {"-c", "printf 'head\\n'; head -c 9000 /dev/zero | tr '\\0' a; printf '\\n\\t end  \\n'; exit 1"});
  // The run of 'a's reaches past the window the tail is redacted in: its
  // head, which may hold a URL's scheme or a secret's name, is out of sight,
  // so the run goes whole and the last line stays.
  EXPECT_EQ(testkit::errorText(chatty), "exit status 1: ...(truncated) end");

  // A program that cannot be started is an error as well. Only the end is compared, because the
  // reason in front of it is not pinned here.
  auto missing = runner.Run(testkit::ctx(), "/nowhere/buildctl", {});
  EXPECT_TRUE(testkit::errorText(missing).ends_with(": <no output>")) << testkit::errorText(missing);
}

TEST(CommandFailureTail, CollapsesWhiteSpace) {
  // Output of nothing but white space reads the same as no output.
  EXPECT_EQ(commandFailureTail(" \n\t "), "<no output>");
  // Runs of white space shrink to one space and the ends are trimmed. The em space, U+2003, counts
  // as white space too.
  EXPECT_EQ(commandFailureTail("a\n\nb\u2003c  "), "a b c");
  // A credential or signature the cut (or the edge of the window read)
  // would split is hidden before it, wherever it lies.
  const std::string value = "Vq7Zr2Wk9Xs4Ty6Lp3Mn8Bc5";
  // The same value in the places where secrets turn up in build logs: a token assignment, a URL's
  // user part and the signatures of several storage services. The signature's name stands before
  // the value, so a cut between them would leave a bare secret that no pattern recognises.
  const std::string shapes[] = {
      "token=" + value,
      "https://deploy:" + value + "@registry.test/v2/",
      "https://acct.blob.core.windows.net/w/p.whl?sv=2022-11-02&se=2030-01-01&sr=b&sp=r&sig=" + value,
      "https://d1.cloudfront.net/p.tgz?Expires=1893456000&Key-Pair-Id=K2JCJMDEHXQW5F&Signature=" + value,
      "https://b.s3.amazonaws.com/a.tgz?X-Amz-Date=20300101T000000Z&X-Amz-Signature=" + value,
      "https://storage.googleapis.com/b/o.whl?X-Goog-Expires=900&X-Goog-Signature=" + value,
  };
  // Harmless filler of at least 12288 bytes, used on both sides of the secret so that the cut
  // falls within ordinary log text.
  std::string words;
  while (words.size() < 3 * 4096) words += "npm http fetch 200 ";
  for (const std::string& shape : shapes) {
    // Two places can split a secret: the 4096 byte limit of the returned tail, and the edge of the
    // larger window that is read and redacted before that cut.
    for (const size_t edge : {size_t{4096}, 4096 + runnerprotocol::kOutsideTextMargin}) {
      // Here after is the number of bytes behind the secret. It runs from the whole shape lying
      // just inside the edge to just outside, passing each split between. The token shape has 30
      // bytes, so at edge 4096 it runs from 4064 to 4098, which is 35 positions.
      for (size_t after = edge - shape.size() - 2; after <= edge + 2; ++after) {
        const std::string tail = commandFailureTail(words + shape + " " + words.substr(0, after - 1));
        // Looks for pieces of eight characters rather than the whole value, because a split secret
        // would leak only a part. The 24 characters give 17 such pieces.
        for (size_t i = 0; i + 8 <= value.size(); ++i) {
          ASSERT_EQ(tail.find(value.substr(i, 8)), std::string::npos) << after << ": " << tail.substr(0, 60);
        }
        // The limit holds for the finished text, with any truncation mark or redaction included.
        EXPECT_LE(tail.size(), 4096u);
      }
    }
  }
  BoundedCommandBuffer buffer;
  // Leaves room for exactly one more byte, so the next write straddles the limit.
  EXPECT_EQ(buffer.write(std::string((1 << 20) - 1, 'x')), (1u << 20) - 1);
  // Only "y" still fits, yet the write reports both bytes as taken. A short count would look like
  // a failed write to the caller, so dropped bytes are counted as accepted.
  EXPECT_EQ(buffer.write("yz"), 2u);
  EXPECT_EQ(buffer.write("more"), 4u);
  EXPECT_EQ(buffer.bytes().size(), 1u << 20);
  EXPECT_EQ(buffer.bytes().back(), 'y');
  // The end is kept apart, past the first MiB.
  EXPECT_EQ(buffer.tail().size(), BoundedCommandBuffer::kTailLimit);
  // The bytes dropped from the front part, "z" and "more", are present here, so the last lines of
  // a long log can still explain a failure.
  EXPECT_TRUE(buffer.tail().ends_with("xyzmore"));
}

// Cleanup works on the build and not the lease: a second lease is made first, and a call naming
// only the first one must remove both.
TEST_F(Materializer, CleanupRemovesEveryLeaseOfTheBuildAndRefusesTheRoot) {
  auto m = make();
  ASSERT_TRUE(m.MaterializeEnvironment(testkit::ctx(), nodeBuild(), source()));
  EnvironmentBuild other = nodeBuild();
  other.lease_uuid = "lease-2";
  ASSERT_TRUE(m.MaterializeEnvironment(testkit::ctx(), other, source()));
  ASSERT_TRUE(m.Cleanup(nodeBuild()));
  EXPECT_FALSE(std::filesystem::exists(config_.private_work_root + "/build-1"));
  // A second call succeeds, so a caller may repeat Cleanup without first checking what is left.
  EXPECT_TRUE(m.Cleanup(nodeBuild())) << "nothing left is no error";
  // Joined to the work root, an empty name would give the root itself and ".." its parent. Either
  // would delete far more than one build, so both are refused before anything is removed.
  for (const std::string uuid : {"", ".."}) {
    EnvironmentBuild bad = nodeBuild();
    bad.environment_build_uuid = uuid;
    EXPECT_EQ(testkit::errorText(m.Cleanup(bad)), "environment build cleanup target is invalid") << uuid;
  }
  EXPECT_TRUE(std::filesystem::exists(config_.private_work_root));
}

// `runner environment extend` reads the bundle's command environment before
// its workspace links; the links keep the build's order and mode.
TEST(EnvironmentExtendSpec, WritesWorkspaceLinksAfterTheCommandEnvironment) {
  EnvironmentBuild build = nodeBuild();
  // The links are deliberately out of alphabetical order, so a writer that sorted them would fail
  // here.
  build.specification.workspace_links = std::vector<runnerprotocol::EnvironmentBuildWorkspaceLink>{
      {.path = "web/node_modules", .target = "repository/web/node_modules", .mode = "symlink"},
      {.path = "node_modules", .target = "repository/node_modules", .mode = "link_children"}};
  auto spec = environmentExtendSpec(build);
  ASSERT_TRUE(spec) << spec.error().text();
  // Only the end is compared, since the first materializer test pins the rest. The closing braces
  // show that workspace_links belongs to dependency_bundle and not to the top level. In that first
  // test the key is absent altogether rather than written as an empty list.
  EXPECT_TRUE(spec->ends_with(
      R"("pnpm_config_verify_deps_before_run":"false"},"workspace_links":[)"
      R"({"path":"web/node_modules","target":"repository/web/node_modules","mode":"symlink"},)"
      R"({"path":"node_modules","target":"repository/node_modules","mode":"link_children"}]}})"))
      << *spec;
}

}  // namespace
}  // namespace runner::environmentbuild
