// The worker configuration's rules, the credential envelope's check against
// it, and the bounded strict reading of both files.
#include "runner/integration/worker_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runner/integration/worker_input.h"
#include "testkit/table.h"
#include "worker_fixture.h"

namespace runner::integration {
namespace {

using Config = IntegrationTestWorkerConfig;
using Envelope = runnerprotocol::IntegrationTestCredentialEnvelope;

// A row gives one change to the valid configuration and the error text expected, with empty text
// meaning it is accepted. Together the rows mark the limits: a head of 64 hexadecimal digits
// passes like the fixture's 40, and in upper case too, while 39 digits fail. The digests are
// stricter, failing in upper case or at 63 digits, and an identifier of 129 characters is refused.
TEST(IntegrationTestWorkerConfig, ValidatesIdentityThenTest) {
  // One text covers the schema, the identifiers, the head and the digests, so it does not tell
  // which of them is wrong.
  const std::string identity = "integration worker configuration identity is invalid";
  testkit::checkRows<Config>(
      testing::validConfig(),
      {{"valid", [](Config&) {}, ""},
       {"sha256 head in upper case", [](Config& c) { c.head_oid = std::string(64, 'A'); }, ""},
       {"other schema", [](Config& c) { c.schema = "runner-integration-test-worker-v2"; }, identity},
       {"attempt unsafe", [](Config& c) { c.integration_test_attempt_uuid = "../attempt"; }, identity},
       {"execution blank", [](Config& c) { c.runner_execution_uuid.clear(); }, identity},
       {"lease too long", [](Config& c) { c.workspace_lease_uuid = std::string(129, 'l'); }, identity},
       {"short head", [](Config& c) { c.head_oid = std::string(39, 'a'); }, identity},
       {"upper-case command digest", [](Config& c) { c.command_digest = std::string(64, 'C'); }, identity},
       {"short binding digest", [](Config& c) { c.secret_binding_digest = std::string(63, 'd'); }, identity},
       {"argv empty", [](Config& c) { c.test.argv.clear(); }, "integration worker test contract is invalid"},
       {"deny network", [](Config& c) { c.test.network_mode = "deny"; }, "integration worker test contract is invalid"},
       {"bad identity wins over bad test",
        [](Config& c) {
          // With both parts broken, the identity text can come out only if identity is checked
          // before the test contract.
          c.schema.clear();
          c.test.argv.clear();
        },
        identity}},
      [](const Config& c) { return c.Validate(); });
}

// Expiry is compared as an instant, not as text: 2030-01-01T00:59:59+01:00 is
// 2029-12-31T23:59:59Z, one second before the clock used here, so it is refused although its text
// sorts later. An expiry that cannot be parsed counts as expired. A single value may hold 32,768
// bytes but not 32,769, and may neither be empty nor contain a NUL.
TEST(WorkerCredentialEnvelope, MustMatchTheAttemptAndItsBindings) {
  // The same instant as the fixture's default expires_at, so the unchanged envelope shows that an
  // expiry equal to the clock still passes.
  const auto now = *base::parseRFC3339("2030-01-01T00:00:00Z");
  const auto config = testing::validConfig();
  const std::string names = "integration worker credential names do not match";
  const std::string value = "integration worker credential value is invalid";
  const std::string expired = "integration worker credential is expired";
  testkit::checkRows<Envelope>(
      testing::validEnvelope(),
      {{"valid, expiring this very instant", [](Envelope&) {}, ""},
       {"fractional expiry", [](Envelope& e) { e.expires_at = "2030-01-01T00:00:00.5Z"; }, ""},
       {"other schema", [](Envelope& e) { e.schema = "runner-integration-test-worker-v1"; },
        "integration worker credential identity is invalid"},
       {"other attempt", [](Envelope& e) { e.integration_test_attempt_uuid = "attempt-2"; },
        "integration worker credential identity is invalid"},
       {"a second ago", [](Envelope& e) { e.expires_at = "2029-12-31T23:59:59Z"; }, expired},
       {"offset form a second ago", [](Envelope& e) { e.expires_at = "2030-01-01T00:59:59+01:00"; }, expired},
       {"unparsable expiry", [](Envelope& e) { e.expires_at = "tomorrow"; }, expired},
       {"one variable less", [](Envelope& e) { e.environment.erase("DB_PASSWORD"); }, names},
       {"one variable more", [](Envelope& e) { e.environment["EXTRA_TOKEN"] = "x"; }, names},
       {"right count, unbound name",
        [](Envelope& e) {
          // Erasing one name and adding another leaves two variables for two bindings, so a
          // difference in number cannot be what is reported. DB_PASSWORD is then bound without a
          // value, which gives the value error instead of the names error.
          e.environment.erase("DB_PASSWORD");
          e.environment["OTHER_TOKEN"] = "x";
        },
        value},
       {"empty value", [](Envelope& e) { e.environment["API_TOKEN"] = ""; }, value},
       {"NUL in value", [](Envelope& e) { e.environment["API_TOKEN"] = std::string("a\0b", 3); }, value},
       {"value at its bound", [](Envelope& e) { e.environment["API_TOKEN"] = std::string(32768, 'v'); }, ""},
       {"value over its bound", [](Envelope& e) { e.environment["API_TOKEN"] = std::string(32769, 'v'); }, value}},
      [&](const Envelope& e) { return validateWorkerCredentialEnvelope(e, config, now); });
}

// Each row breaks two rules; the one checked first must be the one reported.
TEST(WorkerCredentialEnvelope, ReportsTheFirstBrokenRuleInOrder) {
  const auto now = *base::parseRFC3339("2030-01-01T00:00:00Z");
  const auto config = testing::validConfig();
  // The rows pair neighbouring rules, which fixes the whole order: identity, expiry, names,
  // values.
  testkit::checkRows<Envelope>(
      testing::validEnvelope(),
      {{"other attempt, expired",
        [](Envelope& e) {
          e.integration_test_attempt_uuid = "attempt-2";
          e.expires_at = "2020-01-01T00:00:00Z";
        },
        "integration worker credential identity is invalid"},
       {"expired, one variable short",
        [](Envelope& e) {
          e.expires_at = "2020-01-01T00:00:00Z";
          e.environment.erase("API_TOKEN");
        },
        "integration worker credential is expired"},
       {"one variable more, another empty",
        [](Envelope& e) {
          // Three variables now stand against two bindings, and one of them is empty; the number
          // is reported before the values are looked at.
          e.environment["EXTRA_TOKEN"] = "x";
          e.environment["API_TOKEN"] = "";
        },
        "integration worker credential names do not match"}},
      [&](const Envelope& e) { return validateWorkerCredentialEnvelope(e, config, now); });
}

TEST(WorkerCredentialEnvelope, BoundsAllVariablesTogether) {
  const auto now = *base::parseRFC3339("2030-01-01T00:00:00Z");
  auto config = testing::validConfig();
  Envelope envelope = testing::validEnvelope();
  envelope.environment.clear();
  // Bindings and variables are emptied together and refilled in step, because a difference between
  // them would be reported as a names error before the sum is reached.
  config.test.secret_bindings->clear();
  // Five names of 11 bytes and values of 26,203 bytes: 131,070 bytes. Two
  // more bytes reach the bound exactly; a third passes it.
  for (int i = 0; i < 5; ++i) {
    // One digit after the ten letters of SECRET_KEY gives the 11 bytes the sum counts on; a
    // two-digit suffix would shift the total.
    const std::string name = "SECRET_KEY" + std::to_string(i);
    config.test.secret_bindings->push_back({"01234567-89ab-cdef-0123-456789abcdef", "key", name});
    envelope.environment[name] = std::string(26203, 's');
  }
  // Guards the arithmetic: if two names fell together, the map would hold fewer entries and the
  // total would stay below the bound.
  EXPECT_EQ(envelope.environment.size(), 5u);
  // The last value grows to 26,205 bytes and the total to 131,072. No value comes near its own
  // limit of 32,768, so the sum alone decides.
  envelope.environment.rbegin()->second += "xx";
  EXPECT_EQ(testkit::errorText(validateWorkerCredentialEnvelope(envelope, config, now)), "");
  envelope.environment.rbegin()->second += "x";
  EXPECT_EQ(testkit::errorText(validateWorkerCredentialEnvelope(envelope, config, now)),
            "integration worker credential exceeds its bound");
  // A broken value is reported before the sum.
  envelope.environment.begin()->second[0] = '\0';
  // The NUL replaces a byte instead of adding one, so the total is still 131,073 and both rules
  // are broken at once.
  EXPECT_EQ(testkit::errorText(validateWorkerCredentialEnvelope(envelope, config, now)),
            "integration worker credential value is invalid");
}

// Three texts separate the stages: the file itself (kind and size), the decoding of one value, and
// what follows that value. White space around the value is accepted, while a second value or a
// stray letter is trailing data.
TEST(ReadBoundedWorkerJSON, ReadsOneStrictValueFromASmallRegularFile) {
  testkit::TempDir dir;
  const std::string valid = *base::json::encode(testing::validConfig());
  struct Case {
    std::string name;
    std::string content;  // written to "input" unless setUp replaces it
    std::function<void(const std::string& path)> setUp;
    std::string want;
  };
  // The target holds a valid configuration, so the refusal can come only from the link itself. The
  // file already written at the path has to go first, since a symbolic link cannot be created over
  // it.
  const auto link = [&](const std::string& path) {
    testkit::writeFile(dir.join("target"), valid);
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir.join("target"), path);
  };
  const auto directory = [](const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  };
  // Nothing ever opens the writing end, so a reader that opened this path in the ordinary blocking
  // way would hang the test instead of failing it.
  const auto fifo = [](const std::string& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const auto missing = [](const std::string& path) { std::filesystem::remove(path); };
  // The one-byte row fails as a file, not as JSON, because its size is judged before its content.
  // The undeclared member is put in by cutting off the closing brace and adding it again after the
  // new member, which leaves well-formed JSON that only strict decoding refuses.
  const std::vector<Case> cases = {
      {"valid", valid, nullptr, ""},
      {"surrounded by white space", "\n " + valid + "\n\n", nullptr, ""},
      {"one byte", "{", nullptr, "integration worker input file is invalid"},
      {"over the bound", valid + std::string(196608, ' '), nullptr, "integration worker input file is invalid"},
      {"symbolic link to a valid file", "", link, "integration worker input file is invalid"},
      {"directory", "", directory, "integration worker input file is invalid"},
      {"FIFO", "", fifo, "integration worker input file is invalid"},
      {"missing", "", missing, "integration worker input file is invalid"},
      {"undeclared member", valid.substr(0, valid.size() - 1) + R"(,"extra":1})", nullptr,
       "integration worker input JSON is invalid"},
      {"malformed", "{\"schema\":", nullptr, "integration worker input JSON is invalid"},
      {"wrong type", R"({"schema":1})", nullptr, "integration worker input JSON is invalid"},
      {"a second value", valid + " {}", nullptr, "integration worker input JSON has trailing data"},
      {"garbage after the value", valid + "x", nullptr, "integration worker input JSON has trailing data"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.join("input");
    // An earlier row may have left a directory, a link or a FIFO here. Writing without removing it
    // would fail, go through to the link's target, or block.
    std::filesystem::remove_all(path);
    // Written before setUp runs, because the set-up functions replace this file with something
    // else.
    testkit::writeFile(path, c.content, 0600);
    if (c.setUp) c.setUp(path);
    auto read = readBoundedWorkerJSON<Config>(path);
    EXPECT_EQ(testkit::errorText(read), c.want) << c.name;
    if (read) {
      EXPECT_EQ(read->test.test_id, "api-smoke") << c.name;
    }
  }
}

// An empty object is read without error, so the reader does not insist on members being present;
// that is left to the configuration's own Validate.
TEST(ReadBoundedWorkerJSON, TakesFilesOfExactlyTheBoundingSizes) {
  testkit::TempDir dir;
  const std::string valid = *base::json::encode(testing::validConfig());
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // Spaces pad the valid text to the exact size without changing its value. The subtraction is
  // unsigned and relies on the encoded configuration being shorter than the bound.
  const std::vector<Case> cases = {
      {"two bytes", "{}", ""},
      {"exactly 196608 bytes", valid + std::string(196608 - valid.size(), ' '), ""},
      {"196609 bytes", valid + std::string(196609 - valid.size(), ' '), "integration worker input file is invalid"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.join("input");
    std::filesystem::remove(path);
    testkit::writeFile(path, c.content, 0600);
    EXPECT_EQ(testkit::errorText(readBoundedWorkerJSON<Config>(path)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace runner::integration
