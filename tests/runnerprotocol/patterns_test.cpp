#include "runnerprotocol/patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "fixtures.h"

namespace {

using base::Pattern;

using fixtures::repeat;

TEST(ProtocolPatterns, EveryFixedTextCompiles) {
  const Pattern* const patterns[] = {
      &runnerprotocol::kSafeOpaqueIdentifierPattern,
      &runnerprotocol::kCleanupOpaqueIdentifierPattern,
      &runnerprotocol::kLowerHexSHA256Pattern,
      &runnerprotocol::kGitObjectIDPattern,
      &runnerprotocol::kFullBranchRefPattern,
      &runnerprotocol::kOCIDigestPattern,
      &runnerprotocol::kLowerSlugPattern,
      &runnerprotocol::kEnvironmentIDPattern,
      &runnerprotocol::kEnvironmentCapabilityPattern,
      &runnerprotocol::kProgramNamePattern,
      &runnerprotocol::kEnvironmentVariableNamePattern,
      &runnerprotocol::kCapabilityNamePattern,
      &runnerprotocol::kNativeRepositoryRefPattern,
      &runnerprotocol::kProviderRepositoryPartPattern,
      &runnerprotocol::kProviderRepositoryPattern,
      &runnerprotocol::kHostAliasNamePattern,
      &runnerprotocol::kSecretBindingKeyPattern,
      &runnerprotocol::kConnectionUUIDPattern,
      &runnerprotocol::kFailureCodePattern,
      &runnerprotocol::kHostedGitTokenPattern,
      &runnerprotocol::kCloudAccessKeyIDPattern,
      &runnerprotocol::kChatServiceTokenPattern,
  };
  for (const Pattern* pattern : patterns) {
    EXPECT_TRUE(pattern->regex().ok()) << pattern->regex().pattern();
  }
}

struct MatchCase {
  const char* name;
  const Pattern& pattern;
  std::string value;
  bool matches;
};

TEST(ProtocolPatterns, MatchWholeValuesAtTheirBounds) {
  const std::string hex40 = repeat('a', 40);
  const MatchCase cases[] = {
      {"line break after an id", runnerprotocol::kSafeOpaqueIdentifierPattern, "abc\n", false},
      {"line break after a digest", runnerprotocol::kLowerHexSHA256Pattern, repeat('a', 64) + "\n", false},
      {"line break before an id", runnerprotocol::kSafeOpaqueIdentifierPattern, "\nabc", false},
      {"opaque id of 128", runnerprotocol::kSafeOpaqueIdentifierPattern, "a" + repeat('b', 127), true},
      {"opaque id of 129", runnerprotocol::kSafeOpaqueIdentifierPattern, "a" + repeat('b', 128), false},
      {"opaque id leading dot", runnerprotocol::kSafeOpaqueIdentifierPattern, ".abc", false},
      {"opaque id leading hyphen", runnerprotocol::kSafeOpaqueIdentifierPattern, "-abc", false},
      {"opaque id with colon", runnerprotocol::kSafeOpaqueIdentifierPattern, "urn:x-1.2_3", true},
      {"cleanup id of 255", runnerprotocol::kCleanupOpaqueIdentifierPattern, "a" + repeat('b', 254), true},
      {"cleanup id of 256", runnerprotocol::kCleanupOpaqueIdentifierPattern, "a" + repeat('b', 255), false},
      {"object id of 40 upper", runnerprotocol::kGitObjectIDPattern, repeat('A', 40), true},
      {"object id of 64 lower", runnerprotocol::kGitObjectIDPattern, repeat('f', 64), true},
      {"object id of 64 upper", runnerprotocol::kGitObjectIDPattern, repeat('A', 64), true},
      {"object id of 41", runnerprotocol::kGitObjectIDPattern, hex40 + "a", false},
      {"object id of 63", runnerprotocol::kGitObjectIDPattern, repeat('a', 63), false},
      {"object id non-hex", runnerprotocol::kGitObjectIDPattern, repeat('g', 40), false},
      {"digest upper digit", runnerprotocol::kLowerHexSHA256Pattern, repeat('a', 63) + "A", false},
      {"branch of 240", runnerprotocol::kFullBranchRefPattern, "refs/heads/" + repeat('b', 240), true},
      {"branch of 241", runnerprotocol::kFullBranchRefPattern, "refs/heads/" + repeat('b', 241), false},
      {"branch leading dot", runnerprotocol::kFullBranchRefPattern, "refs/heads/.x", false},
      {"branch leading hyphen", runnerprotocol::kFullBranchRefPattern, "refs/heads/-x", false},
      {"tag ref", runnerprotocol::kFullBranchRefPattern, "refs/tags/v1", false},
      {"uuid grouped lower", runnerprotocol::kConnectionUUIDPattern, "01234567-89ab-cdef-0123-456789abcdef", true},
      {"uuid grouped upper", runnerprotocol::kConnectionUUIDPattern, "01234567-89AB-CDEF-0123-456789ABCDEF", true},
      {"uuid without hyphens", runnerprotocol::kConnectionUUIDPattern, "0123456789abcdef0123456789ABCDEF", true},
      {"uuid hyphens misplaced", runnerprotocol::kConnectionUUIDPattern, "0123456-789ab-cdef-0123-456789abcdef", false},
      {"oci digest", runnerprotocol::kOCIDigestPattern, "sha256:" + repeat('0', 64), true},
      {"oci digest upper", runnerprotocol::kOCIDigestPattern, "sha256:" + repeat('A', 64), false},
      {"slug of 64", runnerprotocol::kLowerSlugPattern, repeat('a', 64), true},
      {"slug of 65", runnerprotocol::kLowerSlugPattern, repeat('a', 65), false},
      {"slug capital", runnerprotocol::kLowerSlugPattern, "Lint", false},
      {"environment id with plus", runnerprotocol::kEnvironmentIDPattern, "gcc+clang", true},
      {"program with slash", runnerprotocol::kProgramNamePattern, "/usr/bin/python", false},
      {"variable lower", runnerprotocol::kEnvironmentVariableNamePattern, "path", false},
      {"variable leading digit", runnerprotocol::kEnvironmentVariableNamePattern, "1PATH", false},
      {"provider repository", runnerprotocol::kProviderRepositoryPattern, "owner/name.git", true},
      {"provider repository nested", runnerprotocol::kProviderRepositoryPattern, "a/b/c", false},
      {"host alias", runnerprotocol::kHostAliasNamePattern, "api-1.example.test", true},
      {"host alias trailing hyphen", runnerprotocol::kHostAliasNamePattern, "api-.example", false},
      {"failure code", runnerprotocol::kFailureCodePattern, "tests_failed", true},
      {"failure code leading digit", runnerprotocol::kFailureCodePattern, "1_failed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.matches(c.value), c.matches) << c.name;
  }
}

TEST(ProtocolPatterns, TokenShapesFollowTheVendorFormats) {
  const MatchCase cases[] = {
      {"github personal", runnerprotocol::kHostedGitTokenPattern, "ghp_" + repeat('a', 36), true},
      {"github oauth", runnerprotocol::kHostedGitTokenPattern, "gho_" + repeat('B', 20), true},
      {"github server", runnerprotocol::kHostedGitTokenPattern, "ghs_" + repeat('1', 20), true},
      {"github user", runnerprotocol::kHostedGitTokenPattern, "ghu_" + repeat('_', 20), true},
      {"github fine grained", runnerprotocol::kHostedGitTokenPattern, "github_pat_" + repeat('x', 82), true},
      {"github refresh", runnerprotocol::kHostedGitTokenPattern, "ghr_" + repeat('a', 36), false},
      {"github too short", runnerprotocol::kHostedGitTokenPattern, "ghp_" + repeat('a', 19), false},
      {"github embedded", runnerprotocol::kHostedGitTokenPattern, "x ghp_" + repeat('a', 36), false},
      {"aws long term", runnerprotocol::kCloudAccessKeyIDPattern, "AKIA" + repeat('Z', 16), true},
      {"aws temporary", runnerprotocol::kCloudAccessKeyIDPattern, "ASIA" + repeat('7', 16), true},
      {"aws 17", runnerprotocol::kCloudAccessKeyIDPattern, "AKIA" + repeat('Z', 17), false},
      {"aws lower", runnerprotocol::kCloudAccessKeyIDPattern, "AKIA" + repeat('z', 16), false},
      {"slack bot", runnerprotocol::kChatServiceTokenPattern, "xoxb-1234-5678-abcdef", true},
      {"slack user", runnerprotocol::kChatServiceTokenPattern, "xoxp-" + repeat('1', 10), true},
      {"slack short", runnerprotocol::kChatServiceTokenPattern, "xoxb-" + repeat('1', 9), false},
      {"slack unknown type", runnerprotocol::kChatServiceTokenPattern, "xoxz-" + repeat('1', 20), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.matches(c.value), c.matches) << c.name;
  }
}

TEST(ProtocolSets, MembershipIsExact) {
  EXPECT_TRUE(runnerprotocol::contains(runnerprotocol::kReservedEnvironmentNames, "PATH"));
  EXPECT_FALSE(runnerprotocol::contains(runnerprotocol::kReservedEnvironmentNames, "path"));
  EXPECT_FALSE(runnerprotocol::contains(runnerprotocol::kShellInterpreters, "Bash"));
  EXPECT_TRUE(runnerprotocol::contains(runnerprotocol::kShellInterpreters, "bash"));
}

// The one rule of the names a caller may not set, which profile commands,
// secret bindings and the command sandbox all apply: the loaders', the
// shells' and Git's hooks, and every name the command sandbox sets itself.
TEST(ProtocolSets, ReservedEnvironmentNames) {
  const struct {
    std::string name;
    bool reserved;
  } cases[] = {
      {"PATH", true},
      {"HOME", true},
      {"TMPDIR", true},
      {"BASH_ENV", true},
      {"GIT_SSH_COMMAND", true},
      // Set by the command sandbox: a caller's value would replace its own.
      {"TALVENDO_SANDBOX_NETWORK", true},
      {"GIT_ASKPASS", true},
      {"GIT_CONFIG_NOSYSTEM", true},
      {"GIT_TERMINAL_PROMPT", true},
      {"SSH_ASKPASS", true},
      // The loaders' prefixes, whatever follows.
      {"LD_BIND_NOW", true},
      {"LD_", true},
      {"DYLD_INSERT_LIBRARIES", true},
      // No variable name at all.
      {"", true},
      {"path", true},
      {"1PATH", true},
      {"A" + repeat('B', 128), true},
      // Free: the locale is only the sandbox's default, and Git's
      // repository variables are the callers' to give.
      {"LANG", false},
      {"LC_ALL", false},
      {"GIT_DIR", false},
      {"OLD_LD_PATH", false},
      {"PATHS", false},
      {"A" + repeat('B', 127), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runnerprotocol::isReservedEnvironmentName(c.name), c.reserved) << c.name;
  }
}

}  // namespace
