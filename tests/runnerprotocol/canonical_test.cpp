/*
 * Pins the exact bytes that canonicalJSON writes and the SHA-256 digests built on such bytes. The
 * expected digests are literals, so a change in key order, escaping or number form shows up as a
 * failed comparison. Records and maps go through base::json::toValue before they are written,
 * while commands are hashed by their own Digest and, as a list, by ProfileCommandCatalogDigest.
 */
#include "runnerprotocol/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "fixtures.h"
#include "runnerprotocol/execution_profile.h"

namespace {

using base::json::Value;
using runnerprotocol::canonicalJSON;

// A failed write is recorded as a test failure and then read as an empty string, so the calling
// test carries on to its own comparison.
std::string canonicalOf(const Value& value) {
  auto bytes = canonicalJSON(value);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
  return bytes.value_or("");
}

TEST(CanonicalJSON, SortsMapsAndWritesHTMLCharactersRaw) {
  const std::map<std::string, std::string> map{{"b", "x<y"}, {"a", "\n"}};
  EXPECT_EQ(canonicalOf(base::json::toValue(map)), R"({"a":"\n","b":"x<y"})");
}

TEST(CanonicalJSON, EscapesOnlyWhatJSONRequires) {
  const std::string text = "\x01\b\f\t\r\x1f \xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \x7f \\u2028 \xff \"q\" &<>";
  const std::string want =
      "\"\\u0001\\b\\f\\t\\r\\u001f \xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \x7f \\\\u2028 \\ufffd \\\"q\\\" &<>\"";
  EXPECT_EQ(canonicalOf(Value(text)), want);
}

TEST(CanonicalJSON, WritesNumbersInShortestForm) {
  // The last entry is the largest uint64_t, 2^64 - 1; passing it through a double would round it
  // to 2^64 and change the digits.
  Value list = Value::array({int64_t{-3}, 1e21, 1e-7, 0.5, 2.0, uint64_t{18446744073709551615u}});
  EXPECT_EQ(canonicalOf(list), "[-3,1e+21,1e-7,0.5,2,18446744073709551615]");
  EXPECT_FALSE(canonicalJSON(Value(std::nan(""))).has_value());
}

TEST(CanonicalJSON, WritesRecordsInDeclarationOrderWithoutNewline) {
  const runnerprotocol::CommandEvidence evidence{
      .profile_digest = "p",
      .command_catalog_digest = "c",
      .command_id = "lint",
      .command_digest = "d",
      .head_oid = "h",
      .exit_code = 0,
      .passed = true,
  };
  // Sorted keys would put command_catalog_digest first and command_digest before command_id; this
  // order shows that records keep their fields as declared.
  EXPECT_EQ(canonicalOf(base::json::toValue(evidence)),
            R"({"profile_digest":"p","command_catalog_digest":"c","command_id":"lint",)"
            R"("command_digest":"d","head_oid":"h","exit_code":0,"passed":true})");
}

TEST(CommandDigest, IsTheDigestOfTheSortedCommandObject) {
  // Literals from `printf '%s' '<canonical bytes>' | sha256sum`.
  EXPECT_EQ(fixtures::lintCommand().Digest().value(),
            "21e311fb88dd025e30f18595e9af63e9cd55e967a9476e8f28c8008a5a75552d");
  EXPECT_EQ(fixtures::testCommand().Digest().value(),
            "86dda26fa6e851160610f8828147344e774dcdbd47532fb65b0e51ea7bd7bd46");
  EXPECT_EQ(runnerprotocol::ProfileCommandCatalogDigest({fixtures::lintCommand(), fixtures::testCommand()}).value(),
            fixtures::kCatalogDigest);
}

TEST(CommandDigest, EnvironmentCountsOnlyWhenItHasEntries) {
  auto command = fixtures::lintCommand();
  const std::string bare = command.Digest().value();
  command.environment = {};
  EXPECT_EQ(command.Digest().value(), bare);
  command.environment = {{"TZ", "UTC"}};
  EXPECT_NE(command.Digest().value(), bare);
}

TEST(CommandDigest, CatalogDigestFollowsListOrder) {
  // The same two commands in reverse order give another digest, so the order of a catalog has to
  // stay fixed.
  EXPECT_NE(runnerprotocol::ProfileCommandCatalogDigest({fixtures::testCommand(), fixtures::lintCommand()}).value(),
            fixtures::kCatalogDigest);
}

TEST(Capabilities, NameTheDigestsWithoutTheirPrefix) {
  const std::string digits(64, 'e');
  EXPECT_EQ(runnerprotocol::EnvironmentCapability("sha256:" + digits).value(), "env-" + digits);
  EXPECT_EQ(runnerprotocol::DependencyCapability("sha256:" + digits).value(), "deps-" + digits);
  EXPECT_EQ(runnerprotocol::EnvironmentCapability("sha256:" + std::string(64, 'E')).error().text(),
            "environment_digest must be a lowercase sha256 digest");
  EXPECT_EQ(runnerprotocol::DependencyCapability(digits).error().text(),
            "dependency_lock_digest must be a lowercase sha256 digest");
}

TEST(Sha256Hex, MatchesKnownDigest) {
  // printf 'abc' | sha256sum
  EXPECT_EQ(runnerprotocol::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
