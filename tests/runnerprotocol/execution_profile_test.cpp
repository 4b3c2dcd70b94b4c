#include "runnerprotocol/execution_profile.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fixtures.h"
#include "testkit/table.h"

namespace {

using fixtures::repeat;
using runnerprotocol::CommandEvidence;
using runnerprotocol::ProfileCommand;
using runnerprotocol::RepositoryExecutionProfile;
using testkit::errorText;

std::string otherArchitecture() { return runnerprotocol::runnerArchitecture() == "arm64" ? "amd64" : "arm64"; }

// The profile with its catalog replaced and the catalog digest recomputed.
void setCommands(RepositoryExecutionProfile& p, std::vector<ProfileCommand> commands) {
  p.commands = std::move(commands);
  p.command_catalog_digest = runnerprotocol::ProfileCommandCatalogDigest(p.commands).value();
}

// The error of the lint command, which carries its id.
std::string lintError(const std::string& text) { return "command \"lint\": " + text; }

TEST(ExecutionProfile, PrebuiltImageRulesInOrder) {
  const std::string other = otherArchitecture();
  const std::string mismatch = "execution profile architecture \"" + other +
                               "\" does not match the runner architecture \"" +
                               std::string(runnerprotocol::runnerArchitecture()) + "\"";
  testkit::checkRows<RepositoryExecutionProfile>(
      fixtures::prebuiltProfile(),
      {
          {"fixture", [](auto&) {}, ""},
          {"protocol", [](auto& p) { p.protocol_version = "v2"; }, "unsupported protocol_version \"v2\""},
          {"profile uuid blank", [](auto& p) { p.profile_uuid = " \t "; }, "profile_uuid is required"},
          {"profile digest upper", [](auto& p) { p.profile_digest = repeat('A', 64); },
           "profile_digest must be a lowercase sha256 digest"},
          {"runtime family", [](auto& p) { p.runtime_family = "rust"; },
           "execution profile runtime_family is unsupported"},
          {"no toolchains", [](auto& p) { p.toolchains.clear(); }, "execution profile toolchains are incomplete"},
          {"33 toolchains",
           [](auto& p) {
             for (int i = 0; i < 31; ++i) p.toolchains["tool" + std::to_string(i)] = "1";
           },
           "execution profile toolchains are incomplete"},
          {"toolchain name", [](auto& p) { p.toolchains["Python"] = "3"; }, "execution profile toolchain is invalid"},
          {"toolchain version blank", [](auto& p) { p.toolchains["uv"] = " "; },
           "execution profile toolchain is invalid"},
          {"toolchain version 128", [](auto& p) { p.toolchains["uv"] = repeat('1', 128); }, ""},
          {"toolchain version 129", [](auto& p) { p.toolchains["uv"] = repeat('1', 129); },
           "execution profile toolchain is invalid"},
          {"environment id", [](auto& p) { p.environment_id = "Python"; }, "environment_id is unsafe"},
          {"environment digest bare", [](auto& p) { p.environment_digest = repeat('b', 64); },
           "environment_digest must be a lowercase sha256 digest"},
          {"environment capability", [](auto& p) { p.environment_capability = "env-" + repeat('c', 64); },
           "environment_capability does not match environment_digest"},
          {"build evidence complete",
           [](auto& p) {
             p.environment_build_uuid = "build-1";
             p.environment_build_request_digest = repeat('1', 64);
             p.environment_runtime_manifest_digest = "sha256:" + repeat('2', 64);
             p.environment_dependency_bundle_digest = "sha256:" + repeat('3', 64);
           },
           ""},
          {"build evidence partial", [](auto& p) { p.environment_build_uuid = "build-1"; },
           "execution profile environment build evidence is incomplete"},
          {"build uuid of 65",
           [](auto& p) {
             p.environment_build_uuid = repeat('u', 65);
             p.environment_build_request_digest = repeat('1', 64);
             p.environment_runtime_manifest_digest = "sha256:" + repeat('2', 64);
             p.environment_dependency_bundle_digest = "sha256:" + repeat('3', 64);
           },
           "execution profile environment build evidence is incomplete"},
          {"operating system", [](auto& p) { p.operating_system = "windows"; },
           "execution profile operating system is unsupported"},
          {"os capability", [](auto& p) { p.operating_system_capability = "linux"; },
           "execution profile operating system is unsupported"},
          {"architecture any", [](auto& p) { p.architecture = "any"; },
           "execution profile architecture is unsupported"},
          {"architecture other",
           [&](auto& p) {
             p.architecture = other;
             p.architecture_capability = "arch-" + other;
           },
           mismatch},
          {"architecture capability", [](auto& p) { p.architecture_capability = "arch-any"; },
           "architecture_capability does not match architecture"},
          {"lock digest", [](auto& p) { p.dependency_lock_digest = ""; },
           "dependency_lock_digest must be a lowercase sha256 digest"},
          {"dependency capability", [](auto& p) { p.dependency_capability = "deps-kind-python"; },
           "dependency_capability does not match dependency_lock_digest"},
          {"dependency mode", [](auto& p) { p.dependency_mode = "image"; }, "dependency_mode must be prebuilt-image"},
          {"cache mode", [](auto& p) { p.cache_mode = ""; }, "cache_mode must be read-only-image-layers"},
          {"network install", [](auto& p) { p.network_install = true; },
           "mutable cache and runtime/network dependency installs must be disabled"},
          {"catalog digest absent", [](auto& p) { p.command_catalog_digest.clear(); },
           "execution profile command catalog is incomplete"},
          {"no commands", [](auto& p) { setCommands(p, {}); }, "execution profile command catalog is incomplete"},
          {"33 commands",
           [](auto& p) {
             std::vector<ProfileCommand> commands;
             for (int i = 0; i < 33; ++i) {
               commands.push_back(fixtures::lintCommand());
               commands.back().command_id = "c" + std::to_string(100 + i);
             }
             setCommands(p, commands);
           },
           "execution profile command catalog is incomplete"},
          {"bad command names its id", [](auto& p) { p.commands[1].command_class = "deploy"; },
           "command \"test\": command_class is unsupported"},
          {"commands unsorted",
           [](auto& p) {
             auto build = fixtures::lintCommand();
             build.command_id = "build";
             setCommands(p, {fixtures::lintCommand(), build});
           },
           "execution profile commands must be uniquely sorted"},
          {"commands repeated",
           [](auto& p) {
             setCommands(p, {fixtures::lintCommand(), fixtures::lintCommand()});
           },
           "execution profile commands must be uniquely sorted"},
          {"nothing required",
           [](auto& p) {
             p.commands[0].required = false;
             p.commands[1].required = false;
             setCommands(p, p.commands);
           },
           "execution profile requires no validation command"},
          {"catalog digest stale", [](auto& p) { p.commands[0].timeout_seconds = 60; },
           "execution profile command catalog digest does not match"},
          {"catalog reordered digest",
           [](auto& p) {
             p.command_catalog_digest =
                 runnerprotocol::ProfileCommandCatalogDigest({fixtures::testCommand(), fixtures::lintCommand()})
                     .value();
           },
           "execution profile command catalog digest does not match"},
          {"integration tests absent", [](auto& p) { p.integration_tests.reset(); },
           "integration_tests: integration tests must contain at most 16 entries"},
          {"integration test bad",
           [](auto& p) {
             p.integration_tests->push_back(fixtures::smokeSpec());
             p.integration_tests->back().network_mode = "host";
           },
           "integration_tests: test 0: network_mode must be pod-policy"},
      },
      testkit::validateRecord);
}

TEST(ExecutionProfile, SessionPreparedRulesInOrder) {
  testkit::checkRows<RepositoryExecutionProfile>(
      fixtures::sessionProfile(),
      {
          {"fixture", [](auto&) {}, ""},
          {"no architecture", [](auto& p) { p.architecture.clear(); }, ""},
          {"environment capability", [](auto& p) { p.environment_capability = "env-" + repeat('b', 64); },
           "session-prepared profiles must require universal-coding-v1"},
          {"cache mode", [](auto& p) { p.cache_mode = "read-only-image-layers"; },
           "session-prepared profiles must carry no prebuilt image binding"},
          {"build uuid", [](auto& p) { p.environment_build_uuid = "build-1"; },
           "session-prepared profiles must carry no prebuilt image binding"},
          {"no kind",
           [](auto& p) {
             p.dependency_kind.clear();
             p.dependency_capability = "deps-kind-";
           },
           "dependency_capability does not match dependency_kind"},
          {"capability of other kind", [](auto& p) { p.dependency_capability = "deps-kind-go-mod"; },
           "dependency_capability does not match dependency_kind"},
          {"no lock files", [](auto& p) { p.dependency_lock_files.clear(); },
           "session-prepared profiles must declare bounded dependency lock files"},
          {"17 lock files",
           [](auto& p) {
             p.dependency_lock_files.clear();
             for (char c = 'a'; c < 'a' + 17; ++c) p.dependency_lock_files.push_back(std::string(1, c) + ".lock");
           },
           "session-prepared profiles must declare bounded dependency lock files"},
          {"lock file climbs", [](auto& p) { p.dependency_lock_files = {"../x.lock"}; },
           "dependency lock file path is unsafe"},
          {"lock file absolute", [](auto& p) { p.dependency_lock_files = {"/x.lock"}; },
           "dependency lock file path is unsafe"},
          {"lock file dots inside", [](auto& p) { p.dependency_lock_files = {"a..b.lock"}; },
           "dependency lock file path is unsafe"},
          {"lock file blank", [](auto& p) { p.dependency_lock_files = {" "}; }, "dependency lock file path is unsafe"},
          {"lock files unsorted",
           [](auto& p) {
             p.dependency_lock_files = {"b.lock", "a.lock"};
           },
           "dependency lock files must be uniquely sorted"},
          {"lock files repeated",
           [](auto& p) {
             p.dependency_lock_files = {"a.lock", "a.lock"};
           },
           "dependency lock files must be uniquely sorted"},
          {"runtime install", [](auto& p) { p.runtime_install = true; },
           "mutable cache and runtime/network dependency installs must be disabled"},
          {"neutral with capability", [](auto& p) { p.architecture_capability = "arch-amd64"; },
           "architecture-neutral profiles must carry no architecture_capability"},
          {"operating system", [](auto& p) { p.operating_system = ""; },
           "execution profile operating system is unsupported"},
          {"catalog", [](auto& p) { setCommands(p, {}); }, "execution profile command catalog is incomplete"},
      },
      testkit::validateRecord);
}

TEST(ExecutionProfile, SessionPreparedArchitectureOnEitherRunner) {
  auto neutral = fixtures::sessionProfile();
  EXPECT_EQ(errorText(neutral.ValidateOn("amd64")), "");
  EXPECT_EQ(errorText(neutral.ValidateOn("arm64")), "");

  auto pinned = fixtures::sessionProfile();
  pinned.architecture = "arm64";
  pinned.architecture_capability = "arch-arm64";
  EXPECT_EQ(errorText(pinned.ValidateOn("arm64")), "");
  EXPECT_EQ(errorText(pinned.ValidateOn("amd64")),
            "execution profile architecture \"arm64\" does not match the runner architecture \"amd64\"");
}

TEST(ProfileCommand, CommandRulesInOrder) {
  const std::vector<testkit::Row<ProfileCommand>> rows = {
      {"fixture", [](auto&) {}, ""},
      {"id unsafe", [](auto& c) { c.command_id = "Lint"; }, "command \"Lint\": command_id is unsafe"},
      {"class", [](auto& c) { c.command_class = "Lint"; }, lintError("command_class is unsupported")},
      {"argv empty", [](auto& c) { c.argv.clear(); }, lintError("command argv is invalid")},
      {"argv 65", [](auto& c) { c.argv.assign(65, "ruff"); }, lintError("command argv is invalid")},
      {"program path", [](auto& c) { c.argv[0] = "/usr/bin/python"; }, lintError("command argv is invalid")},
      {"Bash", [](auto& c) { c.argv[0] = "Bash"; }, lintError("command cannot invoke a shell interpreter")},
      {"PWSH", [](auto& c) { c.argv[0] = "PWSH"; }, lintError("command cannot invoke a shell interpreter")},
      {"sh", [](auto& c) { c.argv[0] = "sh"; }, lintError("command cannot invoke a shell interpreter")},
      {"shellcheck is no shell", [](auto& c) { c.argv[0] = "shellcheck"; }, ""},
      {"environment before arguments",
       [](auto& c) {
         c.argv.push_back("");
         c.environment = {{"PATH", "/bin"}};
       },
       lintError("command environment variable is unsafe or secret-shaped")},
      {"argument empty", [](auto& c) { c.argv.push_back(""); }, lintError("command argv is invalid")},
      {"argument 4096", [](auto& c) { c.argv.push_back(repeat('a', 4096)); }, ""},
      {"argument 4097", [](auto& c) { c.argv.push_back(repeat('a', 4097)); }, lintError("command argv is invalid")},
      {"argument NUL", [](auto& c) { c.argv.push_back(std::string("a\0", 2)); }, lintError("command argv is invalid")},
      {"directory dot", [](auto& c) { c.working_directory = "."; }, ""},
      {"directory nested", [](auto& c) { c.working_directory = "src/pkg"; }, ""},
      {"directory trailing slash", [](auto& c) { c.working_directory = "src/"; },
       lintError("command working_directory escapes the workspace")},
      {"directory dot prefix", [](auto& c) { c.working_directory = "./src"; },
       lintError("command working_directory escapes the workspace")},
      {"directory up and down", [](auto& c) { c.working_directory = "a/../b"; },
       lintError("command working_directory escapes the workspace")},
      {"directory up", [](auto& c) { c.working_directory = "../x"; },
       lintError("command working_directory escapes the workspace")},
      {"directory parent", [](auto& c) { c.working_directory = ".."; },
       lintError("command working_directory escapes the workspace")},
      {"directory absolute", [](auto& c) { c.working_directory = "/abs"; },
       lintError("command working_directory escapes the workspace")},
      {"directory empty", [](auto& c) { c.working_directory = ""; },
       lintError("command working_directory escapes the workspace")},
      {"directory backslash", [](auto& c) { c.working_directory = "a\\b"; },
       lintError("command working_directory escapes the workspace")},
      {"timeout 0", [](auto& c) { c.timeout_seconds = 0; }, lintError("command timeout_seconds is out of bounds")},
      {"timeout 3601", [](auto& c) { c.timeout_seconds = 3601; },
       lintError("command timeout_seconds is out of bounds")},
      {"output 0", [](auto& c) { c.max_output_bytes = 0; }, lintError("command max_output_bytes is out of bounds")},
      {"output 262144", [](auto& c) { c.max_output_bytes = 262144; }, ""},
      {"output 262145", [](auto& c) { c.max_output_bytes = 262145; },
       lintError("command max_output_bytes is out of bounds")},
  };
  // The profile of the changed lint command and the test command.
  testkit::checkRows(fixtures::lintCommand(), rows, [](const ProfileCommand& command) {
    auto profile = fixtures::prebuiltProfile();
    setCommands(profile, {command, fixtures::testCommand()});
    return profile.Validate();
  });
}

TEST(ProfileCommand, EnvironmentNamesAndValues) {
  const std::string badName = "command environment variable is unsafe or secret-shaped";
  const std::string badValue = "command environment value is unsafe or secret-shaped";
  struct EnvCase {
    std::string name;
    std::string value;
    std::string want;
  };
  const std::vector<EnvCase> cases = {
      {"NODE_ENV", "production", ""},
      {"SSH_KEY", "none", ""},
      {"TOKENIZER_PATH", "vocab.txt", ""},
      {"LANG", "fr_FR.UTF-8 \xc3\xa9", ""},
      {"RAW", "\xff\xfe", ""},
      {"GIT_DIR", "x", badName},
      {"LD_DEBUG", "x", badName},
      {"DYLD_PRINT", "x", badName},
      {"PATH", "x", badName},
      {"HOME", "x", badName},
      {"MY_TOKEN", "x", badName},
      {"DB_PASSWORD", "x", badName},
      {"MY_API_KEY", "x", badName},
      {"SESSION_ID", "x", badName},
      {"GCP_CLIENT_SECRET_FILE", "x", badName},
      {"lower", "x", badName},
      {"TAB", "a\tb", badValue},
      {"DEL", "a\x7f", badValue},
      {"EMPTY", "", badValue},
      {"LONG", repeat('v', 4097), badValue},
      {"FULL", repeat('v', 4096), ""},
      {"PEM", "-----BEGIN RSA PRIVATE KEY-----", badValue},
      {"PEM_TAIL", "...-----END OPENSSH PRIVATE KEY-----", badValue},
      {"PGP", "-----BEGIN PGP PRIVATE KEY BLOCK-----", badValue},
      {"GH", "ghp_" + repeat('a', 36), badValue},
      {"GH_QUOTED", "x ghp_" + repeat('a', 36), ""},
      {"AWS", "AKIA" + repeat('A', 16), badValue},
      {"SLACK", "xoxb-123456-abcdef", badValue},
  };
  for (const auto& c : cases) {
    auto command = fixtures::lintCommand();
    command.environment = {{c.name, c.value}};
    auto profile = fixtures::prebuiltProfile();
    setCommands(profile, {command, fixtures::testCommand()});
    const std::string want = c.want.empty() ? "" : "command \"lint\": " + c.want;
    EXPECT_EQ(errorText(profile.Validate()), want) << c.name;
  }

  // The name is judged before the value.
  auto command = fixtures::lintCommand();
  command.environment = {{"MY_TOKEN", "a\tb"}};
  auto profile = fixtures::prebuiltProfile();
  setCommands(profile, {command, fixtures::testCommand()});
  EXPECT_EQ(errorText(profile.Validate()), "command \"lint\": " + badName);

  for (int i = 0; i < 17; ++i) command.environment["V" + std::to_string(i)] = "x";
  setCommands(profile, {command, fixtures::testCommand()});
  EXPECT_EQ(errorText(profile.Validate()), "command \"lint\": command environment exceeds 16 public values");
}

TEST(ProfileCommand, SensitiveNamesUsePartsAndPairs) {
  EXPECT_TRUE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("DB_PASSWORD"));
  EXPECT_TRUE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("MY_API_KEY"));
  EXPECT_TRUE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("SESSION_ID"));
  EXPECT_TRUE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("AWS_ACCESS_KEY_ID"));
  EXPECT_TRUE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("COOKIE"));
  EXPECT_FALSE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("SSH_KEY"));
  EXPECT_FALSE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("TOKENIZER_PATH"));
  EXPECT_FALSE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("API_KEYS"));
  EXPECT_FALSE(runnerprotocol::profileCommandEnvironmentNameIsSensitive("PRIVATE__KEY"));
}

TEST(EnforcedCommandIDs, ExplicitIDsWinAndAreNormalized) {
  const auto profile = fixtures::prebuiltProfile();
  EXPECT_EQ(profile.EnforcedCommandIDs({"test", "lint", "test"}), (std::vector<std::string>{"lint", "test"}));
  EXPECT_EQ(profile.EnforcedCommandIDs({}), (std::vector<std::string>{"lint", "test"}));
  auto onlyTest = profile;
  onlyTest.commands[0].required = false;
  EXPECT_EQ(onlyTest.EnforcedCommandIDs({}), std::vector<std::string>{"test"});
  EXPECT_EQ(runnerprotocol::normalizedCommandIDs({"b", "B", "a", "b"}), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(runnerprotocol::normalizedCommandIDs({}).empty());
}

const std::string kFinal = fixtures::kHead64;
const std::string kOlder = "fedcba9876543210fedcba9876543210fedcba98";

CommandEvidence evidenceFor(const ProfileCommand& command, const std::string& head = kFinal, bool passed = true,
                            int64_t exitCode = 0) {
  const auto profile = fixtures::prebuiltProfile();
  return {
      .profile_digest = profile.profile_digest,
      .command_catalog_digest = profile.command_catalog_digest,
      .command_id = command.command_id,
      .command_digest = command.Digest().value(),
      .head_oid = head,
      .exit_code = exitCode,
      .passed = passed,
  };
}

TEST(CommandEvidence, CheckRulesInOrder) {
  // What ValidateCommandEvidence is given.
  struct Evidence {
    std::string head = kFinal;
    std::vector<CommandEvidence> evidence{evidenceFor(fixtures::lintCommand()), evidenceFor(fixtures::testCommand())};
    std::vector<std::string> enforced{"lint", "test"};
  };
  const std::vector<testkit::Row<Evidence>> rows = {
      {"both passed", [](auto&) {}, ""},
      {"final head upper case",
       [](auto& in) {
         for (char& c : in.head) c = static_cast<char>(std::toupper(c));
       },
       ""},
      {"final head invalid", [](auto& in) { in.head = "HEAD"; }, "validation evidence final head_oid is invalid"},
      {"more than the catalog",
       [](auto& in) {
         in.evidence.push_back(in.evidence[0]);
         in.evidence.push_back(in.evidence[0]);
       },
       "validation evidence exceeds the command catalog"},
      {"unknown command", [](auto& in) { in.evidence[0].command_id = "fmt"; },
       "validation evidence command \"fmt\" is unknown"},
      {"repeated command", [](auto& in) { in.evidence[1] = in.evidence[0]; },
       "validation evidence command \"lint\" is duplicated"},
      {"other profile", [](auto& in) { in.evidence[0].profile_digest = repeat('f', 64); },
       "validation evidence command \"lint\" has a profile mismatch"},
      {"other catalog", [](auto& in) { in.evidence[0].command_catalog_digest = repeat('f', 64); },
       "validation evidence command \"lint\" has a profile mismatch"},
      {"other command digest", [](auto& in) { in.evidence[0].command_digest = in.evidence[1].command_digest; },
       "validation evidence command \"lint\" has a digest mismatch"},
      {"exit 256",
       [](auto& in) {
         in.evidence[0].exit_code = 256;
         in.evidence[0].passed = false;
       },
       "validation evidence command \"lint\" has an invalid exit code"},
      {"exit -1", [](auto& in) { in.evidence[0].exit_code = -1; },
       "validation evidence command \"lint\" has an invalid exit code"},
      {"passed with exit 1", [](auto& in) { in.evidence[0].exit_code = 1; },
       "validation evidence command \"lint\" has inconsistent pass state"},
      {"enforced on older head", [](auto& in) { in.evidence[0].head_oid = kOlder; },
       "validation evidence command \"lint\" ran on a different head"},
      {"not enforced on older head",
       [](auto& in) {
         in.evidence[0].head_oid = kOlder;
         in.enforced = {"test"};
       },
       ""},
      {"exit 0 but not passed", [](auto& in) { in.evidence[0].passed = false; },
       "required profile command \"lint\" has no passing evidence"},
      {"failed",
       [](auto& in) {
         in.evidence[1].passed = false;
         in.evidence[1].exit_code = 1;
       },
       "required profile command \"test\" has no passing evidence"},
      {"not run", [](auto& in) { in.evidence.pop_back(); },
       "required profile command \"test\" has no passing evidence"},
      {"nothing enforced", [](auto& in) { in.enforced.clear(); }, "no validation command is required"},
      {"enforced undeclared",
       [](auto& in) {
         in.enforced = {"fmt", "lint"};
       },
       "required command \"fmt\" is not declared by the execution profile"},
  };
  const auto profile = fixtures::prebuiltProfile();
  testkit::checkRows(Evidence{}, rows, [&](const Evidence& in) {
    return profile.ValidateCommandEvidence(in.head, in.evidence, in.enforced);
  });

  auto invalid = profile;
  invalid.profile_uuid.clear();
  EXPECT_EQ(errorText(invalid.ValidateCommandEvidence(kFinal, {}, {"lint"})),
            "execution profile: profile_uuid is required");
  // Without explicit ids, the profile's own required commands.
  EXPECT_EQ(errorText(profile.ValidateCommandEvidence(kFinal, {evidenceFor(fixtures::lintCommand())},
                                                      profile.EnforcedCommandIDs({}))),
            "required profile command \"test\" has no passing evidence");
}

TEST(CommandEvidence, GapsExplainEachEnforcedCommand) {
  const auto profile = fixtures::prebuiltProfile();
  auto build = fixtures::lintCommand();
  build.command_id = "build";
  const std::vector<CommandEvidence> evidence{
      evidenceFor(fixtures::lintCommand(), kFinal, false, 0),
      evidenceFor(fixtures::testCommand(), "0123456789ABCDEF0123456789ABCDEF01234567", true, 0),
  };
  EXPECT_EQ(profile.CommandEvidenceGaps(kFinal, evidence, {"build", "fmt", "lint", "test"}),
            (std::vector<std::string>{"build not in profile", "fmt not in profile",
                                      "lint exit 0 on a dirty or moving worktree", "test ran on 0123456789ab"}));

  // The last entry for a command decides.
  const std::vector<CommandEvidence> retried{
      evidenceFor(fixtures::lintCommand(), kFinal, false, 2),
      evidenceFor(fixtures::lintCommand(), kFinal, true, 0),
      evidenceFor(fixtures::testCommand(), kFinal, false, 2),
  };
  const auto required = profile.EnforcedCommandIDs({});
  EXPECT_EQ(profile.CommandEvidenceGaps(kFinal, retried, required), std::vector<std::string>{"test exit 2"});
  EXPECT_EQ(profile.CommandEvidenceGaps(kFinal, {}, required),
            (std::vector<std::string>{"lint not run", "test not run"}));
  EXPECT_TRUE(profile.CommandEvidenceGaps(kFinal, {}, {}).empty());

  auto badHead = evidenceFor(fixtures::lintCommand(), "HEAD~1");
  EXPECT_EQ(profile.CommandEvidenceGaps(kFinal, {badHead}, {"lint"}),
            std::vector<std::string>{"lint ran on an unknown head"});
}

TEST(CommandEvidence, ShortOIDShowsTwelveLowerCaseDigits) {
  EXPECT_EQ(runnerprotocol::shortOID(repeat('A', 64)), "aaaaaaaaaaaa");
  EXPECT_EQ(runnerprotocol::shortOID(kOlder), "fedcba987654");
  EXPECT_EQ(runnerprotocol::shortOID(""), "an unknown head");
  EXPECT_EQ(runnerprotocol::shortOID("abc"), "an unknown head");
}

}  // namespace
