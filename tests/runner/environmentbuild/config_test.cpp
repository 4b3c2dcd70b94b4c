/*
 * Checks the rules a builder configuration must meet, how it is loaded from a file and how its
 * tolerations are written for a pod. Tests start from validConfig, change one thing and compare
 * the error text, which ties each rule to its message. validate does more than check: it fills in
 * a missing timeout and creates the private work root, so the tests also look at the changed
 * object and the disk. Loading is tested with files and path spellings that must be turned away
 * before or after parsing.
 */
#include "runner/environmentbuild/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json_record.h"
#include "testkit/table.h"
#include "testkit/testkit.h"
#include "runner/environmentbuild/builder_fixture.h"

namespace runner::environmentbuild {
namespace {

using testing::validConfig;
using BuilderConfig = EnvironmentBuilderConfig;

// One mutation per rule, in the order validation checks them.
TEST(EnvironmentBuilderConfig, ValidationNamesTheFirstBrokenRule) {
  testkit::TempDir dir;
  // One file serves two purposes: it stands in for a buildctl that is not executable, and for the
  // certificate, key and CA of a remote daemon.
  const std::string tls = dir.join("tls.pem");
  testkit::writeFile(tls, "pem");
  const std::string contract = "environment builder config contract is invalid";
  // Each row gives a name, a change to the configuration and the expected error. The last lambda
  // takes its configuration by value, so the timeout that validate fills in lands in a copy. The
  // directory is shared by the rows, so a work root made by a passing row is still there for later
  // ones.
  testkit::checkRows<BuilderConfig>(
      validConfig(dir),
      {
          {"valid", [](BuilderConfig&) {}, ""},
          {"schema", [](BuilderConfig& c) { c.schema = "v2"; }, contract},
          {"buildctl not executable", [&](BuilderConfig& c) { c.buildctl_path = tls; }, contract},
          {"buildctl not clean", [](BuilderConfig& c) { c.buildctl_path += "/../buildctl"; }, contract},
          {"kubectl relative", [](BuilderConfig& c) { c.kubectl_path = "bin/kubectl"; }, contract},
          {"kubectl absent but absolute", [](BuilderConfig& c) { c.kubectl_path = "/nowhere/kubectl"; }, ""},
          {"work root relative", [](BuilderConfig& c) { c.private_work_root = "work"; }, contract},
          {"namespace", [](BuilderConfig& c) { c.verification_namespace = "Verify"; }, contract},
          {"secret", [](BuilderConfig& c) { c.registry_secret = "-x"; }, contract},
          {"repository", [](BuilderConfig& c) { c.output_repository = "runner"; }, contract},
          {"base digest", [](BuilderConfig& c) { c.agent_runner_digest = "sha256:ABC"; }, contract},
          {"no base images", [](BuilderConfig& c) { c.base_images.clear(); }, contract},
          {"no pnpm", [](BuilderConfig& c) { c.pnpm_specs.clear(); }, contract},
          {"17 tolerations", [](BuilderConfig& c) { c.verification_tolerations.resize(17, {.key = "a"}); }, contract},
          {"toleration key empty", [](BuilderConfig& c) { c.verification_tolerations = {{.key = ""}}; },
           "environment builder verification toleration key is invalid"},
          {"toleration operator lower case",
           [](BuilderConfig& c) { c.verification_tolerations = {{.key = "gpu", .operator_ = "exists"}}; },
           "environment builder verification toleration operator is invalid"},
          {"toleration effect",
           [](BuilderConfig& c) { c.verification_tolerations = {{.key = "gpu", .effect = "Never"}}; },
           "environment builder verification toleration effect is invalid"},
          {"toleration value",
           [](BuilderConfig& c) { c.verification_tolerations = {{.key = "gpu", .value = std::string(254, 'v')}}; },
           "environment builder verification toleration value is invalid"},
          {"node selector",
           [](BuilderConfig& c) {
             // The key is an ordinary label name, so only the value of 254 characters can break
             // the rule.
             c.verification_node_selector = {{"pool", std::string(254, 'x')}};
           },
           "environment builder verification node selector is invalid"},
          {"address scheme", [](BuilderConfig& c) { c.buildkit_address = "http://buildkit:1234"; },
           "environment builder BuildKit address is invalid"},
          {"remote without mTLS", [](BuilderConfig& c) { c.buildkit_address = "tcp://buildkit:1234"; },
           "environment builder remote BuildKit requires mTLS"},
          {"remote with mTLS",
           [&](BuilderConfig& c) {
             // A tcp address makes the daemon remote, and the row before this one shows that the
             // address alone is refused.
             c.buildkit_address = "tcp://buildkit:1234";
             // All three paths are needed together. The file holds only the text "pem", so a pass
             // here shows that validation does not parse the certificates.
             c.buildkit_tls_ca_cert_path = c.buildkit_tls_cert_path = c.buildkit_tls_key_path = tls;
           },
           ""},
          {"local with a CA", [&](BuilderConfig& c) { c.buildkit_tls_ca_cert_path = tls; },
           "environment builder local BuildKit must not configure mTLS"},
          {"timeout 29", [](BuilderConfig& c) { c.verification_timeout_seconds = 29; },
           "environment verification timeout is invalid"},
          {"timeout 1801", [](BuilderConfig& c) { c.verification_timeout_seconds = 1801; },
           "environment verification timeout is invalid"},
          {"timeout 30", [](BuilderConfig& c) { c.verification_timeout_seconds = 30; }, ""},
          {"timeout 1800", [](BuilderConfig& c) { c.verification_timeout_seconds = 1800; }, ""},
          {"base image pinned elsewhere",
           [](BuilderConfig& c) {
             // The key is still the base digest while the reference now ends in the agent digest,
             // so the entry contradicts itself.
             c.base_images.begin()->second = "registry.example.com/base@" + testing::kAgentDigest;
           },
           "environment builder base image catalog is invalid"},
          {"primary base not in catalog",
           [](BuilderConfig& c) {
             // Here the key and the reference agree, so the entry is valid by itself. The refusal
             // comes from base_image_digest, which still names kBaseDigest and no longer has an
             // entry.
             c.base_images = {{testing::kAgentDigest, "registry.example.com/base@" + testing::kAgentDigest}};
           },
           "environment builder primary base image is not in the trusted catalog"},
          {"toolchain tag only", [](BuilderConfig& c) { c.node_toolchain_images["22.11.0"] = "node:22"; },
           "environment builder toolchain image catalog is invalid"},
          {"toolchain with scheme",
           [](BuilderConfig& c) { c.go_toolchain_images["1.23.4"] = "https://golang@" + testing::kGoDigest; },
           "environment builder toolchain image catalog is invalid"},
          {"toolchain two at signs",
           [](BuilderConfig& c) { c.python_toolchain_images["3.12.8"] = "a@b@" + testing::kPythonDigest; },
           "environment builder toolchain image catalog is invalid"},
          {"toolchain blank key",
           [](BuilderConfig& c) { c.node_toolchain_images[" "] = "node@" + testing::kNodeDigest; },
           "environment builder toolchain image catalog is invalid"},
          {"pnpm other version", [](BuilderConfig& c) { c.pnpm_specs["9.12.3"] = "pnpm@9.12.2+sha512.abc"; },
           "environment builder pnpm catalog is invalid"},
          {"pnpm line break", [](BuilderConfig& c) { c.pnpm_specs["9.12.3"] = "pnpm@9.12.3+sha\n"; },
           "environment builder pnpm catalog is invalid"},
      },
      [](BuilderConfig c) { return c.validate(); });
}

TEST(EnvironmentBuilderConfig, ValidationFillsTheTimeoutAndCreatesAPrivateRootOnlyWhenAllElsePasses) {
  testkit::TempDir dir;
  BuilderConfig broken = validConfig(dir);
  // The pnpm catalog is the last rule in the table above, so the missing directory afterwards
  // shows that nothing is created until even that rule has passed.
  broken.pnpm_specs.begin()->second = "npm@1";
  ASSERT_FALSE(broken.validate());
  EXPECT_FALSE(std::filesystem::exists(broken.private_work_root));

  BuilderConfig config = validConfig(dir);
  ASSERT_TRUE(config.validate());
  // validConfig sets no timeout; 600 seconds is the value validate puts in, well within the
  // accepted range of 30 to 1800.
  EXPECT_EQ(config.verification_timeout_seconds, 600);
  EXPECT_EQ(testkit::fileMode(config.private_work_root), 0700);
  // The second run meets a work root that already exists and a timeout that is already filled in,
  // and must accept both.
  EXPECT_TRUE(config.validate()) << "validating twice";
}

TEST(EnvironmentBuilderConfig, WorkRootThroughALinkIsRefusedAfterCreation) {
  testkit::TempDir dir;
  std::filesystem::create_directory(dir.join("real"));
  std::filesystem::create_directory_symlink(dir.join("real"), dir.join("link"));
  BuilderConfig config = validConfig(dir);
  // The path is absolute and has no `..`, so it passes the check on its spelling. The link shows
  // only once the directory is looked at on disk.
  config.private_work_root = testkit::real(dir.str()) + "/link/work";
  EXPECT_EQ(testkit::errorText(config.validate()), "environment builder private work root is unavailable");
  // Creation follows the link, so the directory appears under `real`. It stays there after the
  // refusal: a failed validate does not undo it.
  EXPECT_TRUE(std::filesystem::is_directory(dir.join("real/work")));
}

TEST(EnvironmentBuilderConfig, TolerationsForThePodDefaultTheOperatorAndDropExistsValues) {
  testkit::TempDir dir;
  BuilderConfig config = validConfig(dir);
  EXPECT_TRUE(config.verificationTolerations().empty());
  // The three entries cover an Exists operator that also has a value, a value without an operator,
  // and a key alone.
  config.verification_tolerations = {{.key = "gpu", .operator_ = "Exists", .value = "kept", .effect = "NoSchedule"},
                                     {.key = "example.com/pool", .value = "builders"},
                                     {.key = "spot"}};
  ASSERT_TRUE(config.validate());
  // validate leaves the configured value untouched; it is dropped only in the form made for the
  // pod.
  EXPECT_EQ(config.verification_tolerations[0].value, "kept");
  const auto pod = config.verificationTolerations();
  ASSERT_EQ(pod.size(), 3u);
  // Kubernetes does not accept a value together with Exists, so the value is left out. The
  // comparison is on the dumped text, so the order of the fields counts as well.
  EXPECT_EQ(pod[0].dump(), R"({"key":"gpu","operator":"Exists","effect":"NoSchedule"})");
  // A missing operator is written out as Equal, and the effect, which was not set, is omitted
  // instead of being sent as an empty string.
  EXPECT_EQ(pod[1].dump(), R"({"key":"example.com/pool","operator":"Equal","value":"builders"})");
  EXPECT_EQ(pod[2].dump(), R"({"key":"spot","operator":"Equal"})");
}

TEST(EnvironmentBuilderConfig, LoadingRefusesUnsafeOrMalformedFiles) {
  testkit::TempDir dir;
  const std::string root = testkit::real(dir.str());
  const std::string valid = MUST(base::json::encode(validConfig(dir)));
  testkit::writeFile(root + "/valid.json", valid);
  testkit::writeFile(root + "/empty.json", "");
  // Two complete objects in a row: the first parses, and what remains after it is reported as
  // trailing data and not as a syntax error.
  testkit::writeFile(root + "/two.json", valid + valid);
  testkit::writeFile(root + "/unknown.json", "{\"surprise\":1}");
  testkit::writeFile(root + "/syntax.json", "{");
  // The link leads to a file with valid contents, so its refusal depends on the link alone.
  std::filesystem::create_symlink(root + "/valid.json", root + "/link.json");
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"valid.json", ""},
      {"", "environment builder config path must be absolute"},
      {"../" + std::filesystem::path(root).filename().string() + "/valid.json",
       "environment builder config path must be absolute"},
      {"relative", "environment builder config path must be absolute"},
      {"link.json", "environment builder config is unavailable or unsafe"},
      {"empty.json", "environment builder config is unavailable or unsafe"},
      {"missing.json", "environment builder config is unavailable or unsafe"},
      {".", "environment builder config is unavailable or unsafe"},
      {"two.json", "environment builder config has trailing data"},
      {"unknown.json", "environment builder config is invalid"},
      {"syntax.json", "environment builder config is invalid"},
  };
  for (const auto& c : cases) {
    // Most cases name a file under root, but three paths are markers. "relative" becomes plain
    // valid.json, the empty path becomes one with a double slash, and "." becomes the root
    // directory itself. The double slash and the `..` case both lead to the valid file, so they
    // are refused for their spelling, with the same message as a relative path.
    std::string path = c.path == "relative" ? "valid.json" : root + "/" + c.path;
    if (c.path.empty()) path = root + "//valid.json";
    if (c.path == ".") path = root;
    auto loaded = loadEnvironmentBuilderConfig(path);
    EXPECT_EQ(testkit::errorText(loaded), c.want) << c.path;
    if (loaded) {
      // The file was encoded from a configuration without a timeout, so the 600 shows that loading
      // also applies what validate fills in.
      EXPECT_EQ(loaded->verification_timeout_seconds, 600);
    }
  }
}

TEST(EnvironmentBuilderConfig, DigestReferences) {
  const std::string d = testing::kNodeDigest;
  EXPECT_TRUE(exactDigestReference("node@" + d, ""));
  // The colon before the port belongs to the registry host and must not be mistaken for a tag.
  EXPECT_TRUE(exactDigestReference("registry:5000/a/b@" + d, d));
  // The reference is well formed but pinned to the Node digest. When a digest is asked for,
  // another one is not good enough.
  EXPECT_FALSE(exactDigestReference("node@" + d, testing::kGoDigest));
  EXPECT_FALSE(exactDigestReference("node:22", ""));
  EXPECT_FALSE(exactDigestReference("no de@" + d, ""));
  // The digest must end the text exactly; a trailing tab is not trimmed away.
  EXPECT_FALSE(exactDigestReference("node@" + d + "\t", ""));
  EXPECT_FALSE(exactDigestReference("-node@" + d, ""));
}

}  // namespace
}  // namespace runner::environmentbuild
