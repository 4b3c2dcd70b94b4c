// Canonical bytes of the manifest family, the bounds of the manifest and
// spec loaders, and the probe timeout rule.
#include "runnerenvironment/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
namespace env = runnerenvironment;

// Stands both in the manifest text and in the verify options; if the two differed, a row could
// fail for its digest and not for the bytes under test.
constexpr const char* kDigest = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// A manifest with no toolchains and no bundles verifies against any bundle
// root, so these bytes isolate the canonical comparison.
const std::string kCanonical =
    R"({"schema":"talvendo.runner-environment.v1","environment_id":"base","operating_system":"linux",)"
    R"("architecture":"amd64","agent_runner_image_digest":")" +
    std::string(kDigest) + R"(","toolchains":{},"dependency_bundles":[]})";

// Swaps the first occurrence of from and leaves later ones alone, so from must be long enough to
// pick out the intended place.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  // A row whose text is not found would otherwise test nothing. The check itself does not stop the
  // function, but replace() throws std::out_of_range for npos, so the test still ends here.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The edited rows mostly keep the JSON value and change its spelling, so a refusal comes from
// comparing bytes, not from the content. An empty want means that the manifest verifies.
TEST(ManifestLoad, OnlyTheCanonicalBytesVerify) {
  testkit::TempDir dir;
  const env::VerifyOptions options{.agentRunnerImageDigest = kDigest, .bundleRoot = dir.str()};
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::string notCanonical = "runner environment manifest is not canonical JSON";
  const std::vector<Case> cases = {
      {"canonical", kCanonical, ""},
      {"final newline", kCanonical + "\n", notCanonical},
      {"reordered keys",
       replaced(kCanonical, R"("schema":"talvendo.runner-environment.v1","environment_id":"base")",
                R"("environment_id":"base","schema":"talvendo.runner-environment.v1")"),
       notCanonical},
      {"white space", replaced(kCanonical, R"("schema":)", R"("schema": )"), notCanonical},
      {"null lists stay null", replaced(replaced(kCanonical, "{}", "null"), "[]", "null"), ""},
      {"absent list is not null", replaced(kCanonical, R"(,"toolchains":{})", ""), notCanonical},
      {"key in other case", replaced(kCanonical, R"("architecture")", R"("Architecture")"), notCanonical},
      {"escaped slash", replaced(kCanonical, R"("base")", R"("ba\u0073e")"), notCanonical},
  };
  for (const auto& c : cases) {
    const std::string path = dir.join("manifest.json");
    testkit::writeFile(path, c.bytes);
    auto verified = env::LoadAndVerify(testkit::ctx(), path, options);
    EXPECT_EQ(testkit::errorText(verified), c.want) << c.name;
  }
}

// Probe arguments are the manifest's only free text: their escapes decide
// whether the bytes are canonical.
TEST(ManifestLoad, LineSeparatorsAreEscapedAndHtmlCharactersAreNot) {
  testkit::TempDir dir;
  // The script prints the version that the toolchain entry declares and ignores its arguments, so
  // the rows can vary the argument without upsetting the probe.
  testkit::writeFile(dir.join("probe"), "#!/bin/sh\necho 1.2.3\n", 0755);
  const env::VerifyOptions options{.agentRunnerImageDigest = kDigest, .bundleRoot = dir.str()};
  // The argument goes between the quotes as it stands, without escaping, so a row decides the
  // exact bytes in the file. The script's path is pasted in the same way and must need no JSON
  // escapes.
  auto withArgument = [&](const std::string& argument) {
    return replaced(kCanonical, R"("toolchains":{})",
                    R"("toolchains":{"tool":{"version":"1.2.3","probe_argv":[")" + dir.join("probe") + R"(",")" +
                        argument + R"("]}})");
  };
  struct Case {
    std::string name;
    std::string argument;
    std::string want;
  };
  const std::string notCanonical = "runner environment manifest is not canonical JSON";
  const std::vector<Case> cases = {
      {"escaped line separator", R"(a\u2028b)", ""},
      {"raw line separator", "a\u2028b", notCanonical},
      {"raw paragraph separator", "a\u2029b", notCanonical},
      {"raw html characters", "<a>&", ""},
      {"escaped html character", R"(\u003ca)", notCanonical},
      {"short escapes", R"(\b\f\n\r\t)", ""},
      {"long escape of a backspace", R"(\u0008)", notCanonical},
  };
  for (const auto& c : cases) {
    testkit::writeFile(dir.join("manifest.json"), withArgument(c.argument));
    EXPECT_EQ(testkit::errorText(env::LoadAndVerify(testkit::ctx(), dir.join("manifest.json"), options)), c.want)
        << c.name;
  }
}

// The digest covers the bytes as stored, so the expected value was computed outside the program,
// and a change to the encoder cannot move both sides together.
TEST(ManifestLoad, DigestIsTheSha256OfTheFileBytes) {
  testkit::TempDir dir;
  const std::string path = dir.join("manifest.json");
  // The text is written out in full and has no final newline. Changing one character of it, even
  // to equivalent JSON, calls for a new expected digest below.
  testkit::writeFile(
      path,
      R"({"schema":"talvendo.runner-environment.v1","environment_id":"e","operating_system":"linux","architecture":"amd64","agent_runner_image_digest":"sha256:1111111111111111111111111111111111111111111111111111111111111111","toolchains":null,"dependency_bundles":null})");
  auto verified =
      env::LoadAndVerify(testkit::ctx(), path, {.agentRunnerImageDigest = kDigest, .bundleRoot = dir.str()});
  // Must be an ASSERT: the lines below dereference verified, which holds no value after a failure.
  ASSERT_TRUE(verified) << verified.error().text();
  // sha256sum of the bytes above.
  EXPECT_EQ(verified->RuntimeManifestDigest(),
            "sha256:15bda46dc142aeb7df7cd1f14b5e0e09395d59132275823d46a9aa092bb93d08");
  // A null bundle list yields an empty set of lock digests, not an error.
  EXPECT_TRUE(verified->DependencyLockDigests().empty());
}

// Goes from struct to bytes without loading a file, so it can use values that verification might
// refuse, such as an empty architecture.
TEST(ManifestEncoding, WritesTheManifestsOwnEscapes) {
  env::Manifest manifest{
      .schema = "a<b>&c",
      .environment_id = "line\u2028para\u2029",
      .operating_system = std::string("tab\tbs\bff\f\x01") + "bad\xff",
      .toolchains = std::map<std::string, env::Toolchain>{
          {"z", {.version = "1"}}, {"a", {.version = "2", .probe_argv = std::vector<std::string>{}}}}};
  auto bytes = env::canonicalJSON(manifest);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"schema":"a<b>&c","environment_id":"line\u2028para\u2029","operating_system":"tab\tbs\bff\f\u0001bad\ufffd",)"
      R"("architecture":"","agent_runner_image_digest":"","toolchains":{"a":{"version":"2","probe_argv":[]},)"
      R"("z":{"version":"1","probe_argv":null}},"dependency_bundles":null})");
}

// Two kinds of empty field are told apart: an unset list is still written, as null, while empty
// links and an empty command environment lose their keys altogether.
TEST(ManifestEncoding, BundleOmitsEmptyLinksAndEnvironmentButNotItsLists) {
  env::DependencyBundle bundle{.schema = "s", .root = "/r"};
  EXPECT_EQ(*env::canonicalJSON(bundle),
            R"({"schema":"s","runtime_families":null,"lock_manifest_digest":"","lock_manifest_path":"",)"
            R"("bundle_digest":"","bundle_manifest_path":"","root":"/r","required_paths":null})");
  // Gives the optional an empty list, which turns null into [] in the output; required_paths stays
  // unset and so stays null.
  bundle.runtime_families.emplace();
  bundle.workspace_links.push_back({.path = "p", .target = "t"});
  // B is set before A, yet the bytes below have A first, so insertion order does not leak into the
  // canonical form.
  bundle.command_environment["B"] = "2";
  bundle.command_environment["A"] = "1";
  EXPECT_EQ(*env::canonicalJSON(bundle),
            R"({"schema":"s","runtime_families":[],"lock_manifest_digest":"","lock_manifest_path":"",)"
            R"("bundle_digest":"","bundle_manifest_path":"","root":"/r","required_paths":null,)"
            R"("workspace_links":[{"path":"p","target":"t"}],"command_environment":{"A":"1","B":"2"}})");
}

TEST(ManifestLoad, RefusesWhatIsNotABoundedRegularFile) {
  testkit::TempDir dir;
  const env::VerifyOptions options{.agentRunnerImageDigest = kDigest, .bundleRoot = dir.str()};
  testkit::writeFile(dir.join("valid.json"), kCanonical);
  std::filesystem::create_symlink(dir.join("valid.json"), dir.join("link.json"));
  testkit::writeFile(dir.join("empty.json"), "");
  // One byte more than 1048576 (1 MiB). The content is plain spaces, so the size message shows
  // that the bound is checked before the text is parsed.
  testkit::writeFile(dir.join("large.json"), std::string(1048577, ' '));
  testkit::writeFile(dir.join("two.json"), kCanonical + kCanonical);
  std::filesystem::create_directories(dir.join("dir.json"));
  struct Case {
    std::string path;
    std::string want;
  };
  // The link points at a manifest that is valid, so it is refused for being a link. The path with
  // /./ likewise leads to the valid file and is refused for its spelling alone. The missing file's
  // message names lstat, the call that looks at a link itself and does not follow it.
  const std::vector<Case> cases = {
      {dir.join("link.json"), "runner environment manifest must be a regular file"},
      {dir.join("dir.json"), "runner environment manifest must be a regular file"},
      {dir.join("empty.json"), "runner environment manifest size is out of bounds"},
      {dir.join("large.json"), "runner environment manifest size is out of bounds"},
      {dir.join("two.json"), "runner environment manifest contains multiple JSON values"},
      {"relative/manifest.json", "runner environment manifest path must be clean and absolute"},
      {dir.str() + "/./valid.json", "runner environment manifest path must be clean and absolute"},
      {dir.join("missing.json"),
       "stat runner environment manifest: lstat " + dir.join("missing.json") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testkit::errorText(env::LoadAndVerify(testkit::ctx(), c.path, options)), c.want) << c.path;
  }
}

// Specs are read less strictly than manifests: white space after the value is accepted, where a
// manifest fails on a single final newline. Unknown keys are still refused.
TEST(SpecLoad, LoadsOneStrictValueFromABoundedRegularFile) {
  testkit::TempDir dir;
  const std::string spec = R"({"schema":"talvendo.runner-environment-build.v1","environment_id":"e"})";
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // What follows the first value decides the message: a second readable value is reported as
  // multiple values, while a stray } cannot begin a value and gives a decode error for the suffix.
  const std::vector<Case> cases = {
      {"one value", spec + "\n\t ", ""},
      {"two values", spec + spec, "runner environment manifest contains multiple JSON values"},
      {"malformed suffix", spec + " }",
       "decode runner environment manifest suffix: invalid character '}' looking for beginning of value"},
      {"undeclared key", R"({"schema":"x","extra":1})",
       "decode runner environment build spec: json: unknown field \"extra\""},
      {"empty", "", "runner environment build spec must be a bounded regular file"},
      {"too large", std::string(1048577, ' '), "runner environment build spec must be a bounded regular file"},
  };
  for (const auto& c : cases) {
    testkit::writeFile(dir.join("spec.json"), c.bytes);
    auto loaded = env::LoadBuildSpec(dir.join("spec.json"));
    EXPECT_EQ(testkit::errorText(loaded), c.want) << c.name;
    // The loaded value exists on success alone, so it is read under this guard; an unexpected
    // failure has already been reported by the comparison above.
    if (c.want.empty() && loaded) {
      EXPECT_EQ(loaded->environment_id, "e");
    }
  }
  std::filesystem::create_symlink(dir.join("spec.json"), dir.join("link.json"));
  EXPECT_EQ(testkit::errorText(env::LoadExtendSpec(dir.join("link.json"))),
            "runner environment extend spec must be a bounded regular file");
  // A bare file name is relative, so the path rule answers before the file is looked at.
  EXPECT_EQ(testkit::errorText(env::LoadExtendSpec("spec.json")),
            "runner environment extend spec path must be clean and absolute");
}

// Both ends of the range are accepted: 1s and 2min pass unchanged, 999ms and 2min + 1ns fail. Zero
// lies below the range but selects the default of 10s; a negative value has no such meaning and is
// refused.
TEST(ProbeTimeout, ZeroIsTenSecondsAndOtherValuesAreBounded) {
  const std::string outside = "runner environment probe timeout must be between 1s and 2m0s";
  struct Case {
    base::Duration in;
    base::Duration want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0ns, 10s, ""},   {999ms, 0ns, outside},      {1s, 1s, ""},
      {2min, 2min, ""}, {2min + 1ns, 0ns, outside}, {-1s, 0ns, outside},
  };
  for (const auto& c : cases) {
    auto got = env::normalizeProbeTimeout(c.in);
    EXPECT_EQ(testkit::errorText(got), c.error) << c.in.count();
    // Refused rows carry 0ns as a filler for want, which this guard keeps from being compared.
    if (got) {
      EXPECT_EQ(*got, c.want) << c.in.count();
    }
  }
}

}  // namespace
