/*
 * Checks the integration test messages: the test profile, the dispatch, status and completion
 * exchanges, and the redemption that delivers the command together with its secrets. Answers are
 * validated against the request that led to them, and a redemption also against the profile. Its
 * credential envelope is then decoded from URL-safe base64 and JSON and compared with the
 * profile's secret bindings. Most cases are table rows that edit a fresh copy of a valid message;
 * the expected text, empty for success, also shows which rule is applied first. The helpers build
 * messages that share the same IDs, head and expiry, so changing one of them affects the others.
 */
#include "runnerprotocol/integration_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/timefmt.h"
#include "fixtures.h"
#include "runnerprotocol/base64url.h"
#include "testkit/table.h"

namespace {

using fixtures::repeat;
using runnerprotocol::IntegrationTestEgressRule;
using runnerprotocol::IntegrationTestHostAlias;
using runnerprotocol::IntegrationTestSecretBinding;
using runnerprotocol::IntegrationTestSpec;
using testkit::errorText;
using testkit::Row;

// The two heads are the same ID in different case. Requests carry the upper-case form and valid
// answers to them the lower-case one, so the tests pass just when the requested head is lowered
// before the comparison.
const std::string kUpperHead = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kLowerHead = "0123456789abcdef0123456789abcdef01234567";
// A result digest is 64 bare hex digits. The "sha256:" prefix and upper-case letters are both
// refused in the tables below.
const std::string kDigest = repeat('9', 64);
// Stands in the answers as well as in the envelope. The two are compared as text, so they have to
// be spelled alike and not just mean the same instant.
const std::string kExpiry = "2030-01-01T00:00:00Z";

// Envelopes as the control plane writes them: the URL-safe alphabet, padded.
std::string base64URL(std::string_view bytes) {
  // The two alphabets differ in two characters, so swapping those is enough. The '=' padding is
  // left in place because the decoder refuses text without it.
  std::string text = base::encodeBase64(bytes);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

// These three return references into the spec, so a row can edit it in place. They dereference the
// optional without a check and must not be called after the list has been reset.
std::vector<IntegrationTestEgressRule>& egress(IntegrationTestSpec& s) { return *s.egress_rules; }
std::vector<IntegrationTestHostAlias>& aliases(IntegrationTestSpec& s) { return *s.host_aliases; }
std::vector<IntegrationTestSecretBinding>& bindings(IntegrationTestSpec& s) { return *s.secret_bindings; }

// Lists that are absent are refused while present, empty ones are allowed for egress rules and
// aliases. Host aliases depend on egress: an alias address must lie inside a declared prefix. The
// NUL row passes a length of 3 to std::string, since without it the text would end after "a".
TEST(IntegrationTestSpec, ValidatesRulesInOrder) {
  // 63 is the longest hostname label accepted. Three of them with three dots take 192 characters,
  // so a last label of 61 gives the accepted 253 and one of 62 gives 254. The hostname rows
  // capture this by reference, so it must outlive them.
  const std::string label63 = repeat('a', 63);
  const std::vector<Row<IntegrationTestSpec>> rows = {
      {"fixture", [](auto&) {}, ""},
      {"test id unsafe", [](auto& s) { s.test_id = "Smoke"; }, "test_id is unsafe"},
      {"argv empty", [](auto& s) { s.argv.clear(); }, "argv is empty or exceeds its bound"},
      {"argv 64", [](auto& s) { s.argv.assign(64, "x"); }, ""},
      {"argv 65", [](auto& s) { s.argv.assign(65, "x"); }, "argv is empty or exceeds its bound"},
      {"argv empty entry", [](auto& s) { s.argv.push_back(""); }, "argv contains an invalid value"},
      {"argv 1024 bytes", [](auto& s) { s.argv.push_back(repeat('x', 1024)); }, ""},
      {"argv 1025 bytes", [](auto& s) { s.argv.push_back(repeat('x', 1025)); }, "argv contains an invalid value"},
      {"argv NUL", [](auto& s) { s.argv.push_back(std::string("a\0b", 3)); }, "argv contains an invalid value"},
      {"timeout 0", [](auto& s) { s.timeout_seconds = 0; }, "timeout_seconds is out of bounds"},
      {"timeout 3600", [](auto& s) { s.timeout_seconds = 3600; }, ""},
      {"timeout 3601", [](auto& s) { s.timeout_seconds = 3601; }, "timeout_seconds is out of bounds"},
      {"output 1023", [](auto& s) { s.max_output_bytes = 1023; }, "max_output_bytes is out of bounds"},
      {"output 1024", [](auto& s) { s.max_output_bytes = 1024; }, ""},
      {"output 1048577", [](auto& s) { s.max_output_bytes = 1048577; }, "max_output_bytes is out of bounds"},
      {"network mode", [](auto& s) { s.network_mode = "none"; }, "network_mode must be pod-policy"},
      {"egress absent", [](auto& s) { s.egress_rules.reset(); }, "egress_rules is missing or exceeds its bound"},
      {"egress 17",
       [](auto& s) {
         // The 17 rules are identical, yet the error is about the bound: the count is checked
         // before duplicates are looked for.
         egress(s).assign(17, {"203.0.113.0/24", {443}});
       },
       "egress_rules is missing or exceeds its bound"},
      {"egress and aliases empty",
       [](auto& s) {
         // The aliases have to go too. With the egress rules alone cleared, the fixture's alias
         // would lie outside declared egress, as the row "alias without egress" shows.
         egress(s).clear();
         aliases(s).clear();
       },
       ""},
      {"egress host bits", [](auto& s) { egress(s)[0].cidr = "203.0.113.1/24"; }, "egress CIDR is invalid"},
      {"egress IPv6", [](auto& s) { egress(s)[0].cidr = "2001:db8::/32"; }, "egress CIDR is invalid"},
      {"egress everything", [](auto& s) { egress(s)[0].cidr = "0.0.0.0/0"; },
       "egress CIDR overlaps a prohibited network"},
      {"egress private", [](auto& s) { egress(s)[0].cidr = "10.1.0.0/16"; },
       "egress CIDR overlaps a prohibited network"},
      {"egress beside private",
       [](auto& s) {
         egress(s).push_back({"172.32.0.0/16", {443}});
       },
       ""},
      {"egress multicast", [](auto& s) { egress(s)[0].cidr = "239.1.0.0/16"; },
       "egress CIDR overlaps a prohibited network"},
      {"ports none", [](auto& s) { egress(s)[0].ports.clear(); }, "egress ports are missing or exceed their bound"},
      {"ports nine", [](auto& s) { egress(s)[0].ports = {1, 2, 3, 4, 5, 6, 7, 8, 9}; },
       "egress ports are missing or exceed their bound"},
      {"ports repeated",
       [](auto& s) {
         // One port appears twice in a list that is not sorted. The order itself is no error, as
         // the row with the reordered ports gets past this check.
         egress(s)[0].ports = {8443, 443, 443};
       },
       "egress ports are invalid or duplicated"},
      {"port 0", [](auto& s) { egress(s)[0].ports = {0}; }, "egress ports are invalid or duplicated"},
      {"port 65536", [](auto& s) { egress(s)[0].ports = {65536}; }, "egress ports are invalid or duplicated"},
      {"port 65535", [](auto& s) { egress(s)[0].ports = {65535}; }, ""},
      {"rule repeated",
       [](auto& s) {
         // Same prefix and same ports in the same order, the plain case of a duplicate.
         egress(s) = {{"203.0.113.0/24", {443}}, {"203.0.113.0/24", {443}}};
       },
       "egress rule is duplicated"},
      {"rule repeated with ports reordered",
       [](auto& s) {
         // The fixture's rule has the same two ports the other way round. Rules are therefore
         // compared by their set of ports, and reordering does not make a new rule.
         egress(s).push_back({"203.0.113.0/24", {8443, 443}});
       },
       "egress rule is duplicated"},
      {"same prefix other ports",
       [](auto& s) {
         // A prefix may appear more than once as long as the ports differ.
         egress(s).push_back({"203.0.113.0/24", {80}});
       },
       ""},
      {"aliases absent", [](auto& s) { s.host_aliases.reset(); }, "host_aliases is missing or exceeds its bound"},
      {"aliases 17",
       [](auto& s) {
         // Again the count is checked first, otherwise the repeated hostname would be reported.
         aliases(s).assign(17, {"a.test", "203.0.113.1"});
       },
       "host_aliases is missing or exceeds its bound"},
      {"hostname capital", [](auto& s) { aliases(s)[0].hostname = "Api.example.test"; },
       "integration test hostname is unsafe"},
      {"hostname trailing dot", [](auto& s) { aliases(s)[0].hostname = "api.example.test."; },
       "integration test hostname is unsafe"},
      {"hostname underscore", [](auto& s) { aliases(s)[0].hostname = "api_1.test"; },
       "integration test hostname is unsafe"},
      {"hostname label of 64", [](auto& s) { aliases(s)[0].hostname = repeat('a', 64) + ".test"; },
       "integration test hostname is unsafe"},
      {"hostname of 253",
       [&](auto& s) { aliases(s)[0].hostname = label63 + "." + label63 + "." + label63 + "." + repeat('a', 61); }, ""},
      {"hostname of 254",
       [&](auto& s) { aliases(s)[0].hostname = label63 + "." + label63 + "." + label63 + "." + repeat('a', 62); },
       "integration test hostname is unsafe"},
      {"hostname repeated",
       [](auto& s) {
         aliases(s).push_back({"api.example.test", "203.0.113.11"});
       },
       "integration test hostname is duplicated"},
      {"alias IPv4-mapped", [](auto& s) { aliases(s)[0].ip = "::ffff:203.0.113.10"; },
       "integration test host alias IP is invalid"},
      {"alias leading zero", [](auto& s) { aliases(s)[0].ip = "203.0.113.010"; },
       "integration test host alias IP is invalid"},
      {"alias public outside egress", [](auto& s) { aliases(s)[0].ip = "8.8.8.8"; },
       "integration test host alias IP is outside declared egress"},
      {"alias without egress", [](auto& s) { egress(s).clear(); },
       "integration test host alias IP is outside declared egress"},
      {"bindings absent", [](auto& s) { s.secret_bindings.reset(); },
       "secret_bindings is missing or exceeds its bound"},
      {"bindings 17", [](auto& s) { bindings(s).assign(17, bindings(s)[0]); },
       "secret_bindings is missing or exceeds its bound"},
      {"connection misgrouped",
       [](auto& s) { bindings(s)[0].connection_uuid = "0123456-789ab-cdef-0123-456789abcdef"; },
       "connection_uuid is invalid"},
      {"secret key leading dot", [](auto& s) { bindings(s)[0].secret_key = ".token"; }, "secret_key is unsafe"},
      {"bind PATH", [](auto& s) { bindings(s)[0].environment_variable = "PATH"; }, "environment_variable is unsafe"},
      {"bind LD_PRELOAD", [](auto& s) { bindings(s)[0].environment_variable = "LD_PRELOAD"; },
       "environment_variable is unsafe"},
      {"bind LD_ other", [](auto& s) { bindings(s)[0].environment_variable = "LD_BIND_NOW"; },
       "environment_variable is unsafe"},
      {"bind DYLD_", [](auto& s) { bindings(s)[0].environment_variable = "DYLD_INSERT_LIBRARIES"; },
       "environment_variable is unsafe"},
      {"bind lower case", [](auto& s) { bindings(s)[0].environment_variable = "api_token"; },
       "environment_variable is unsafe"},
      {"bind same variable twice", [](auto& s) { bindings(s)[1].environment_variable = "API_TOKEN"; },
       "environment_variable is duplicated"},
      {"same secret to two variables",
       [](auto& s) {
         // Uniqueness applies to the variable and not to the secret, so one secret may feed
         // several variables. The opposite case, two secrets for one variable, is refused in the
         // row above.
         bindings(s).push_back({bindings(s)[0].connection_uuid, "api-token", "OTHER_TOKEN"});
       },
       ""},
  };
  testkit::checkRows(fixtures::smokeSpec(), rows, [](const auto& spec) { return spec.Validate(); });
}

// Covers the rules for the list as a whole: it must be present, hold at most 16 tests and have no
// repeated test_id.
TEST(IntegrationTestSpec, ProfileListNeedsPresentBoundedUniqueTests) {
  using List = std::optional<std::vector<IntegrationTestSpec>>;
  // An empty list that is present means a profile without tests and passes. An absent one is
  // refused with the same text as a list that is too long.
  EXPECT_EQ(errorText(runnerprotocol::ValidateIntegrationTests(List{std::vector<IntegrationTestSpec>{}})), "");
  EXPECT_EQ(errorText(runnerprotocol::ValidateIntegrationTests(std::nullopt)),
            "integration tests must contain at most 16 entries");

  std::vector<IntegrationTestSpec> many;
  for (int i = 0; i < 17; ++i) {
    many.push_back(fixtures::smokeSpec());
    // The IDs t0 to t16 differ, so the count is the one rule broken.
    many.back().test_id = "t" + std::to_string(i);
  }
  EXPECT_EQ(errorText(runnerprotocol::ValidateIntegrationTests(many)),
            "integration tests must contain at most 16 entries");
  // Drops the last test, which leaves the largest list accepted.
  many.resize(16);
  EXPECT_EQ(errorText(runnerprotocol::ValidateIntegrationTests(many)), "");

  std::vector<IntegrationTestSpec> two{fixtures::smokeSpec(), fixtures::smokeSpec()};
  EXPECT_EQ(errorText(runnerprotocol::ValidateIntegrationTests(two)), "test_id \"api-smoke\" is duplicated");
  // The IDs are still equal, so the list now has two errors. The timeout is reported, which shows
  // that a test's own rules are applied before its ID is compared with the earlier ones.
  two[1].timeout_seconds = 0;
  auto bad = runnerprotocol::ValidateIntegrationTests(two);
  ASSERT_FALSE(bad.has_value());
  // The number is the zero-based position in the list, so "test 1" is the second entry.
  EXPECT_EQ(bad.error().text(), "test 1: timeout_seconds is out of bounds");
  // The list error wraps the error of the test and keeps it as its single cause, so a caller can
  // still reach the text without the position.
  ASSERT_EQ(bad.error().causes().size(), 1u);
  EXPECT_EQ(bad.error().causes()[0].text(), "timeout_seconds is out of bounds");
}

// The snapshot subpath is tied to two other fields: it must be "integration-snapshots/", the
// execution ID, a slash and the test ID. Changing either ID here means changing the path as well.
runnerprotocol::IntegrationTestDispatchInput dispatchInput() {
  return {
      .runner_instance_uuid = "instance-1",
      .runner_execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .test_id = "api-smoke",
      .head_oid = kUpperHead,
      .coding_artifact_uuid = "artifact-1",
      .snapshot_subpath = "integration-snapshots/execution-1/api-smoke",
      .control_token = "control-token",
  };
}

// Repeats the IDs of dispatchInput(), with the head in lower case, and carries no completion time,
// exit code, digest or failure code, as a test that has not ended must not have them. The status
// test starts from it too.
runnerprotocol::IntegrationTestDispatchOutput runningAnswer() {
  return {
      .runner_instance_uuid = "instance-1",
      .runner_execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .integration_test_attempt_uuid = "attempt-1",
      .coding_artifact_uuid = "artifact-1",
      .test_id = "api-smoke",
      .head_oid = kLowerHead,
      .outcome = "running",
      .expires_at = kExpiry,
  };
}

// Turns a running answer into one that has ended, filling in the evidence as a whole; an empty
// failureCode stands for none. Rows that need incomplete evidence call this first and then damage
// one field, because it overwrites all of them.
void finish(runnerprotocol::IntegrationTestDispatchOutput& a, const char* outcome, int64_t exitCode,
            const char* failureCode) {
  a.outcome = outcome;
  a.completed_at = "2029-12-31T23:59:00Z";
  a.exit_code = exitCode;
  a.result_digest = kDigest;
  a.failure_code = failureCode;
}

// ValidateDispatch checks the request before the answer, then the echoed identity, the expiry and
// finally whether the evidence fits the outcome. An expired test is held to the same kind of
// evidence as a failed one: a non-zero exit code, a digest and a failure code.
TEST(IntegrationTestDispatch, ChecksInputIdentityAndEvidence) {
  using Answer = runnerprotocol::IntegrationTestDispatchOutput;
  // The input sent and the answer it got.
  struct Dispatch {
    // Keeps request and answer together so that a row can alter either side while the other stays
    // valid.
    runnerprotocol::IntegrationTestDispatchInput in = dispatchInput();
    Answer answer = runningAnswer();
  };
  const std::vector<Row<Dispatch>> rows = {
      {"running", [](auto&) {}, ""},
      {"input bad id", [](auto& d) { d.in.workspace_lease_uuid = "-lease"; },
       "integration test dispatch identity is invalid"},
      {"input bad head", [](auto& d) { d.in.head_oid = "HEAD"; }, "integration test dispatch identity is invalid"},
      {"input subpath", [](auto& d) { d.in.snapshot_subpath = "integration-snapshots/execution-2/api-smoke"; },
       "integration test snapshot subpath does not match"},
      {"input blank token", [](auto& d) { d.in.control_token = " \t"; }, "integration test control token is required"},
      {"head echoed upper case", [](auto& d) { d.answer.head_oid = kUpperHead; },
       "integration test dispatch response does not match"},
      {"other artifact", [](auto& d) { d.answer.coding_artifact_uuid = "artifact-2"; },
       "integration test dispatch response does not match"},
      {"attempt unsafe", [](auto& d) { d.answer.integration_test_attempt_uuid = ""; },
       "integration test dispatch response does not match"},
      {"expiry unparsable", [](auto& d) { d.answer.expires_at = "2030-01-01 00:00:00"; },
       "integration test state expiry is invalid"},
      {"expiry with fraction and offset", [](auto& d) { d.answer.expires_at = "2030-01-01T00:00:00.5+02:00"; }, ""},
      {"running with exit 0", [](auto& d) { d.answer.exit_code = 0; },
       "non-terminal integration test contains terminal evidence"},
      {"requested with digest",
       [](auto& d) {
         // "requested" is treated like "running": neither may carry any result. It is the presence
         // that counts, which is why an exit code of 0 is refused for a running test as well.
         d.answer.outcome = "requested";
         d.answer.result_digest = kDigest;
       },
       "non-terminal integration test contains terminal evidence"},
      {"passed", [](auto& d) { finish(d.answer, "passed", 0, ""); }, ""},
      {"passed with failure code", [](auto& d) { finish(d.answer, "passed", 0, "tests_failed"); },
       "passed integration test evidence is invalid"},
      {"passed without exit code",
       [](auto& d) {
         // An exit code of 0 has to be stated. A missing one is not taken as success.
         finish(d.answer, "passed", 0, "");
         d.answer.exit_code.reset();
       },
       "passed integration test evidence is invalid"},
      {"passed without completion time",
       [](auto& d) {
         // The completion time is part of the evidence, so an answer without it does not count as
         // passed.
         finish(d.answer, "passed", 0, "");
         d.answer.completed_at.clear();
       },
       "passed integration test evidence is invalid"},
      {"failed", [](auto& d) { finish(d.answer, "failed", 1, "tests_failed"); }, ""},
      {"expired", [](auto& d) { finish(d.answer, "expired", 124, "attempt_expired"); }, ""},
      {"failed with exit 0", [](auto& d) { finish(d.answer, "failed", 0, "tests_failed"); },
       "failed integration test evidence is invalid"},
      {"failed without failure code", [](auto& d) { finish(d.answer, "failed", 1, ""); },
       "failed integration test evidence is invalid"},
      {"failed upper digest",
       [](auto& d) {
         // finish() has just set a valid digest, which is then replaced by one of the right length
         // in upper case. Digests must be lower-case hex.
         finish(d.answer, "failed", 1, "x");
         d.answer.result_digest = repeat('A', 64);
       },
       "failed integration test evidence is invalid"},
      {"unknown outcome", [](auto& d) { d.answer.outcome = "done"; }, "integration test state outcome is invalid"},
  };
  testkit::checkRows(Dispatch{}, rows, [](const Dispatch& d) { return d.answer.ValidateDispatch(d.in); });
}

// The status request names the attempt but neither the test nor the head. Those two can therefore
// not be compared with the request and are checked by form alone.
TEST(IntegrationTestStatus, ChecksIdentityThenState) {
  const runnerprotocol::IntegrationTestStatusInput input{
      .runner_instance_uuid = "instance-1",
      .runner_execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .integration_test_attempt_uuid = "attempt-1",
      .control_token = "control-token",
  };
  auto answer = runningAnswer();
  EXPECT_EQ(errorText(answer.ValidateStatus(input)), "");

  auto blankToken = input;
  // A token made of blanks counts as missing. For a status request this is reported as an identity
  // error, while a dispatch request has a separate text for it.
  blankToken.control_token = "  ";
  EXPECT_EQ(errorText(answer.ValidateStatus(blankToken)), "integration test status identity is invalid");

  // The value is well formed, so this reaches the comparison with the request and fails there.
  answer.integration_test_attempt_uuid = "attempt-2";
  EXPECT_EQ(errorText(answer.ValidateStatus(input)), "integration test status response does not match");

  // Starts again from a valid answer; the attempt ID changed above would otherwise be reported
  // before the head.
  answer = runningAnswer();
  answer.head_oid = "not-a-head";
  EXPECT_EQ(errorText(answer.ValidateStatus(input)), "integration test state identity is invalid");

  answer = runningAnswer();
  // The state rules are the same as for a dispatch answer, so a running test must not have an exit
  // code here either.
  answer.exit_code = 0;
  EXPECT_EQ(errorText(answer.ValidateStatus(input)), "non-terminal integration test contains terminal evidence");
}

// A valid report of a failed test. The control token is left unset, and the first row of the table
// below shows that Validate accepts this.
runnerprotocol::IntegrationTestCompleteInput completion() {
  return {
      .runner_instance_uuid = "instance-1",
      .runner_execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .integration_test_attempt_uuid = "attempt-1",
      .outcome = "failed",
      .exit_code = 2,
      .result_digest = kDigest,
      .failure_code = "tests_failed",
  };
}

// Exit codes from -255 to 255 pass, and 256 and -256 are refused. "expired" may appear in an
// answer but is not an outcome that a completion can report.
TEST(IntegrationTestComplete, ValidatesInputInOrder) {
  const std::vector<Row<runnerprotocol::IntegrationTestCompleteInput>> rows = {
      {"failed without control token", [](auto&) {}, ""},
      {"identity", [](auto& c) { c.runner_instance_uuid = ""; }, "integration test completion identity is invalid"},
      {"expired is not reported", [](auto& c) { c.outcome = "expired"; },
       "integration test completion outcome is invalid"},
      {"exit 255", [](auto& c) { c.exit_code = 255; }, ""},
      {"exit -255", [](auto& c) { c.exit_code = -255; }, ""},
      {"exit 256", [](auto& c) { c.exit_code = 256; }, "integration test exit_code is out of bounds"},
      {"exit -256", [](auto& c) { c.exit_code = -256; }, "integration test exit_code is out of bounds"},
      {"digest", [](auto& c) { c.result_digest = "sha256:" + kDigest; }, "integration test result_digest is invalid"},
      {"failed exit 0", [](auto& c) { c.exit_code = 0; }, "failed integration test has invalid failure evidence"},
      {"failed bad code", [](auto& c) { c.failure_code = "Tests"; },
       "failed integration test has invalid failure evidence"},
      {"passed",
       [](auto& c) {
         // Turning the failed report into a passed one takes all three changes. The two rows below
         // leave out one each and are refused.
         c.outcome = "passed";
         c.exit_code = 0;
         c.failure_code.clear();
       },
       ""},
      {"passed with failure code",
       [](auto& c) {
         // The failure code "tests_failed" is left from completion().
         c.outcome = "passed";
         c.exit_code = 0;
       },
       "passed integration test has failure evidence"},
      {"passed with exit 1",
       [](auto& c) {
         // The exit code stays at the 2 set in completion(), and a passed test must have 0.
         c.outcome = "passed";
         c.failure_code.clear();
       },
       "passed integration test has failure evidence"},
  };
  testkit::checkRows(completion(), rows, [](const auto& input) { return input.Validate(); });
}

// The receipt has to repeat the outcome, exit code, digest and failure code that were sent. What
// the completion does not contain, such as the test ID and completion time, just has to be present
// and well formed; an upper-case head is accepted here for that reason.
TEST(IntegrationTestComplete, ReceiptMustEchoTheCompletion) {
  const auto input = completion();
  const runnerprotocol::IntegrationTestCompleteOutput receipt{
      .runner_instance_uuid = "instance-1",
      .runner_execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .integration_test_attempt_uuid = "attempt-1",
      .test_id = "api-smoke",
      .head_oid = kUpperHead,
      .outcome = "failed",
      .expires_at = "not a time",  // not checked
      .completed_at = "2029-12-31T23:59:00Z",
      .exit_code = 2,
      .result_digest = kDigest,
      .failure_code = "tests_failed",
  };
  const std::vector<Row<runnerprotocol::IntegrationTestCompleteOutput>> rows = {
      {"echo", [](auto&) {}, ""},
      {"exit code", [](auto& r) { r.exit_code = 3; }, "integration test completion receipt does not match"},
      {"failure code", [](auto& r) { r.failure_code = "x"; }, "integration test completion receipt does not match"},
      {"no completion time", [](auto& r) { r.completed_at.clear(); },
       "integration test completion receipt is incomplete"},
      {"bad test id", [](auto& r) { r.test_id = "A"; }, "integration test completion receipt is incomplete"},
  };
  testkit::checkRows(receipt, rows, [&](const auto& r) { return r.Validate(input); });
  // The receipt says "failed", so it no longer matches this input either. The input's own error
  // comes back, which shows that the completion is validated before the receipt is compared with
  // it.
  auto badInput = input;
  badInput.outcome = "expired";
  EXPECT_EQ(errorText(receipt.Validate(badInput)), "integration test completion outcome is invalid");
}

// Copies kUpperHead while the program's globals are being initialised. Globals in one source file
// are set up in the order they are written, so this must stay below kUpperHead.
const runnerprotocol::IntegrationTestRedeemInput kRedeemInput{
    .runner_instance_uuid = "instance-1",
    .runner_execution_uuid = "execution-1",
    .workspace_lease_uuid = "lease-1",
    .test_id = "api-smoke",
    .head_oid = kUpperHead,
    .control_token = "control-token",
};

// Builds the envelope as text and not through the encoder, so that rows can put in wrong or
// incomplete JSON. The environment is inserted as it is and must be a JSON object if the result is
// to parse. The default one provides the two variables that smokeSpec() binds, and the attempt ID
// and expiry equal those in redemption().
std::string envelopeJSON(const std::string& environment = R"({"API_TOKEN":"t0k3n","DB_URL":"postgres://db"})") {
  return R"({"schema":"runner-integration-test-envelope-v1","integration_test_attempt_uuid":"attempt-1",)"
         R"("expires_at":")" +
         kExpiry + R"(","environment":)" + environment + "}";
}

// A valid redemption for the given test, with the command copied from it so that both agree. The
// spec's lists are optional while the answer's are not, hence value_or. The envelope always has
// the default environment, so a spec with other bindings needs an envelope of its own.
runnerprotocol::IntegrationTestRedeemOutput redemption(const IntegrationTestSpec& spec = fixtures::smokeSpec()) {
  return {
      .runner_instance_uuid = "instance-1",
      .runner_execution_uuid = "execution-1",
      .workspace_lease_uuid = "lease-1",
      .integration_test_attempt_uuid = "attempt-1",
      .test_id = spec.test_id,
      .head_oid = kLowerHead,
      .argv = spec.argv,
      .timeout_seconds = spec.timeout_seconds,
      .max_output_bytes = spec.max_output_bytes,
      .network_mode = spec.network_mode,
      .egress_rules = spec.egress_rules.value_or(std::vector<IntegrationTestEgressRule>{}),
      .host_aliases = spec.host_aliases.value_or(std::vector<IntegrationTestHostAlias>{}),
      .credential_envelope = base64URL(envelopeJSON()),
      .expires_at = kExpiry,
      .outcome = "running",
  };
}

// The command in the answer must first satisfy the same rules as a spec and then equal the
// profile's: an empty argv is reported by the spec rule, while a valid but different timeout is a
// mismatch. "expired" is not accepted as the outcome of a redemption.
TEST(IntegrationTestRedeem, ChecksIdentityOutcomeAndCommand) {
  using Answer = runnerprotocol::IntegrationTestRedeemOutput;
  const std::vector<Row<Answer>> rows = {
      {"running", [](auto&) {}, ""},
      {"attempt unsafe", [](auto& a) { a.integration_test_attempt_uuid = "a b"; },
       "integration_test_attempt_uuid is invalid"},
      {"head echoed upper case", [](auto& a) { a.head_oid = kUpperHead; },
       "integration test redemption identity does not match"},
      {"other test", [](auto& a) { a.test_id = "other"; }, "integration test redemption identity does not match"},
      {"expiry", [](auto& a) { a.expires_at = "soon"; }, "integration test expires_at is invalid"},
      {"passed with credentials", [](auto& a) { a.outcome = "passed"; },
       "terminal redemption must not contain credentials"},
      {"failed without credentials",
       [](auto& a) {
         // A redemption of a test that has ended is valid just without credentials, so the
         // envelope must go together with the change of outcome.
         a.outcome = "failed";
         a.credential_envelope.clear();
       },
       ""},
      {"running without credentials", [](auto& a) { a.credential_envelope.clear(); },
       "integration test credential envelope is unavailable"},
      {"expired", [](auto& a) { a.outcome = "expired"; }, "integration test redemption outcome is invalid"},
      {"invalid command", [](auto& a) { a.argv.clear(); }, "argv is empty or exceeds its bound"},
      {"other timeout", [](auto& a) { a.timeout_seconds = 60; }, "integration test command does not match profile"},
      {"other ports",
       [](auto& a) {
         // The same ports as in the profile in the other order. Unlike the duplicate check within
         // a spec, the comparison with the profile is by exact order.
         a.egress_rules[0].ports = {8443, 443};
       },
       "integration test command does not match profile"},
  };
  testkit::checkRows(redemption(), rows,
                     [](const auto& answer) { return answer.Validate(kRedeemInput, fixtures::smokeSpec()); });
}

// Sends an answer through JSON and back. Empty lists are dropped on encoding, so the decoded
// answer must treat a missing key as an empty list, or a test without network access would never
// match its profile.
TEST(IntegrationTestRedeem, AnswerWithoutEmptyListsMatchesATestWithoutNetwork) {
  auto spec = fixtures::smokeSpec();
  // Cleared but not reset: the profile requires the lists to be present. Both are emptied because
  // an alias is not valid without an egress rule that covers it.
  spec.egress_rules->clear();
  spec.host_aliases->clear();
  auto answer = redemption(spec);
  const std::string json = base::json::encode(answer).value();
  // Makes sure that the key really is missing, since otherwise the decoding below would not
  // exercise that case.
  EXPECT_EQ(json.find("egress_rules"), std::string::npos);
  auto decoded = base::json::decodeStrict<runnerprotocol::IntegrationTestRedeemOutput>(json);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(errorText(decoded->Validate(kRedeemInput, spec)), "");
}

// Takes the value without looking for an error, so it is meant for texts known to be valid RFC
// 3339.
base::SystemTime timeOf(const std::string& text) { return base::parseRFC3339(text).value(); }

// Returns the empty text when decoding succeeds, like the expected texts in the tables.
std::string decodeError(const runnerprotocol::IntegrationTestRedeemOutput& answer, base::SystemTime now,
                        const IntegrationTestSpec& spec = fixtures::smokeSpec()) {
  return errorText(answer.DecodeCredentialEnvelope(spec, now));
}

// DecodeCredentialEnvelope takes the spec for its bindings and the time for the expiry check, here
// a day before the envelope ends.
TEST(CredentialEnvelope, DecodesARunningAttemptsSecrets) {
  auto envelope = redemption().DecodeCredentialEnvelope(fixtures::smokeSpec(), timeOf("2029-12-31T00:00:00Z"));
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
  EXPECT_EQ(envelope->schema, "runner-integration-test-envelope-v1");
  EXPECT_EQ(envelope->environment.at("API_TOKEN"), "t0k3n");
  EXPECT_EQ(envelope->environment.at("DB_URL"), "postgres://db");

  // An encoding made outside our encoder: base64 -w0 | tr '+/' '-_'.
  auto answer = redemption();
  // The text contains both '-' and '_', the two characters in which the URL-safe alphabet differs
  // from the standard one, so a decoder for the wrong alphabet could not read it.
  answer.credential_envelope =
      "eyJzY2hlbWEiOiJydW5uZXItaW50ZWdyYXRpb24tdGVzdC1lbnZlbG9wZS12MSIsImludGVncmF0aW9uX3Rlc3RfYXR0ZW1wdF91dWlkIjoi"
      "YXR0ZW1wdC0xIiwiZXhwaXJlc19hdCI6IjIwMzAtMDEtMDFUMDA6MDA6MDBaIiwiZW52aXJvbm1lbnQiOnsiQVBJX1RPS0VOIjoiPj8-Iiwi"
      "REJfVVJMIjoiw78_In19";
  envelope = answer.DecodeCredentialEnvelope(fixtures::smokeSpec(), timeOf("2029-12-31T00:00:00Z"));
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
  EXPECT_EQ(envelope->environment.at("API_TOKEN"), ">?>");
  // The first two bytes are the UTF-8 form of U+00FF, so characters beyond ASCII must arrive
  // unchanged.
  EXPECT_EQ(envelope->environment.at("DB_URL"), "\xc3\xbf?");
}

// The checks run from the outside in: outcome, text length, base64, decoded size, JSON, trailing
// data, identity, and last the variables.
TEST(CredentialEnvelope, RefusesInRuleOrder) {
  using Answer = runnerprotocol::IntegrationTestRedeemOutput;
  // The two size rows use whole groups of four characters. 174772 is refused for its length alone;
  // 174768 passes that check but decodes to 131076 bytes and is refused before any JSON is read.
  // After the JSON value nothing but white space may follow, even when the value is null. A wrong
  // number of variables is a mismatch, whereas the right number with an unbound name is reported
  // as an invalid value.
  const std::vector<Row<Answer>> rows = {
      {"terminal", [](auto& a) { a.outcome = "passed"; }, "terminal integration test has no credential envelope"},
      {"text over bound", [](auto& a) { a.credential_envelope = repeat('A', 174772); },
       "credential envelope exceeds its bound"},
      {"decoded over bound", [](auto& a) { a.credential_envelope = repeat('A', 174768); },
       "credential envelope is invalid"},
      {"padding missing",  // "{}" is "e30=" with its padding
       [](auto& a) { a.credential_envelope = "e30"; }, "credential envelope is invalid"},
      {"standard alphabet", [](auto& a) { a.credential_envelope = "+/+/"; }, "credential envelope is invalid"},
      {"standard slash", [](auto& a) { a.credential_envelope = "ab/d"; }, "credential envelope is invalid"},
      {"not JSON", [&](auto& a) { a.credential_envelope = base64URL("{\"schema\":"); },
       "credential envelope JSON is invalid"},
      {"unknown key", [&](auto& a) { a.credential_envelope = base64URL(R"({"schema":"x","extra":1})"); },
       "credential envelope JSON is invalid"},
      {"wrong type", [&](auto& a) { a.credential_envelope = base64URL(R"({"environment":[]})"); },
       "credential envelope JSON is invalid"},
      {"trailing object", [&](auto& a) { a.credential_envelope = base64URL(envelopeJSON() + " {}"); },
       "credential envelope contains trailing JSON"},
      {"trailing brace", [&](auto& a) { a.credential_envelope = base64URL(envelopeJSON() + "}"); },
       "credential envelope contains trailing JSON"},
      {"null then data", [&](auto& a) { a.credential_envelope = base64URL("null x"); },
       "credential envelope contains trailing JSON"},
      {"trailing white space", [&](auto& a) { a.credential_envelope = base64URL(envelopeJSON() + " \r\n\t"); }, ""},
      {"other schema",
       [&](auto& a) {
         // "-v1" occurs in the schema name alone, so this changes the version and leaves the JSON
         // otherwise intact.
         std::string json = envelopeJSON();
         json.replace(json.find("-v1"), 3, "-v2");
         a.credential_envelope = base64URL(json);
       },
       "credential envelope identity does not match"},
      {"other attempt", [](auto& a) { a.integration_test_attempt_uuid = "attempt-2"; },
       "credential envelope identity does not match"},
      {"same instant other text", [](auto& a) { a.expires_at = "2030-01-01T00:00:00.000Z"; },
       "credential envelope identity does not match"},
      {"extra variable",
       [&](auto& a) { a.credential_envelope = base64URL(envelopeJSON(R"({"API_TOKEN":"a","DB_URL":"b","X":"c"})")); },
       "credential environment does not match secret bindings"},
      {"missing variable", [&](auto& a) { a.credential_envelope = base64URL(envelopeJSON(R"({"API_TOKEN":"a"})")); },
       "credential environment does not match secret bindings"},
      {"unbound variable",
       [&](auto& a) { a.credential_envelope = base64URL(envelopeJSON(R"({"API_TOKEN":"a","OTHER":"b"})")); },
       "credential environment contains an invalid value"},
      {"empty value",
       [&](auto& a) { a.credential_envelope = base64URL(envelopeJSON(R"({"API_TOKEN":"","DB_URL":"b"})")); },
       "credential environment contains an invalid value"},
      {"NUL in value",
       [&](auto& a) { a.credential_envelope = base64URL(envelopeJSON(R"({"API_TOKEN":"a\u0000","DB_URL":"b"})")); },
       "credential environment contains an invalid value"},
      {"value of 32768",
       [&](auto& a) {
         // 32768 bytes is the largest value accepted for one variable. The envelope around it
         // stays far below the limit on its text.
         a.credential_envelope = base64URL(envelopeJSON(R"({"API_TOKEN":")" + repeat('v', 32768) + R"(","DB_URL":"b"})"));
       },
       ""},
      {"value of 32769",
       [&](auto& a) {
         // One byte more than the row above, which places the limit exactly.
         a.credential_envelope = base64URL(envelopeJSON(R"({"API_TOKEN":")" + repeat('v', 32769) + R"(","DB_URL":"b"})"));
       },
       "credential environment contains an invalid value"},
  };
  // The time is fixed a day before the expiry, so no row can fail for being late.
  testkit::checkRows(redemption(), rows, [](const auto& answer) {
    return answer.DecodeCredentialEnvelope(fixtures::smokeSpec(), timeOf("2029-12-31T00:00:00Z"));
  });
}

TEST(CredentialEnvelope, ExpiresAfterItsTime) {
  const auto answer = redemption();
  // The moment of expiry itself still counts as valid.
  EXPECT_EQ(decodeError(answer, timeOf(kExpiry)), "");
  // One nanosecond later is too late, so the comparison must not round to whole seconds.
  EXPECT_EQ(decodeError(answer, timeOf(kExpiry) + std::chrono::nanoseconds(1)), "credential envelope is expired");
  auto unparsable = answer;
  unparsable.expires_at = "never";
  std::string json = envelopeJSON();
  // The envelope has to be changed along with the answer. Otherwise the two expiry texts would
  // differ and the identity error would be reported before the expiry is looked at.
  json.replace(json.find(kExpiry), kExpiry.size(), "never");
  unparsable.credential_envelope = base64URL(json);
  // An expiry that cannot be parsed is treated as already past, so the secrets are withheld.
  EXPECT_EQ(decodeError(unparsable, timeOf("2029-12-31T00:00:00Z")), "credential envelope is expired");
}

// Tests the limit on the environment as a whole, with values that stay within their own limit and
// an envelope that stays within its own.
TEST(CredentialEnvelope, BoundsTheDecodedEnvironment) {
  // Invalid bytes decode as U+FFFD (three bytes each), so values can outgrow
  // the envelope that carried them.
  auto spec = fixtures::smokeSpec();
  std::string environment = "{";
  // 10922 invalid bytes become 32766 after decoding, just below the 32768 allowed for one value;
  // 10923 would give 32769 and fail by that rule instead. The five values take 54610 bytes in the
  // envelope but 163830 once decoded, which is what breaks the total.
  for (int i = 0; i < 5; ++i) {
    const std::string name = "SECRET_" + std::to_string(i);
    // Each new variable needs a binding, or the environment would be refused for not matching the
    // spec.
    bindings(spec).push_back({"0123456789abcdef0123456789abcdef", "k", name});
    environment += "\"" + name + "\":\"" + repeat('\xff', 10922) + "\",";
  }
  // The entries above all end in a comma, so these two close the object. They supply the variables
  // the fixture already binds.
  environment += R"("API_TOKEN":"a","DB_URL":"b"})";
  auto answer = redemption(spec);
  // Replaces the default envelope, which has no values for the five added bindings.
  answer.credential_envelope = base64URL(envelopeJSON(environment));
  EXPECT_EQ(decodeError(answer, timeOf("2029-12-31T00:00:00Z"), spec), "credential environment exceeds its bound");
}

}  // namespace
