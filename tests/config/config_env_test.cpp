/*
 * Drives config::applyOverrides with made-up variables and checks what lands in the record or
 * which error comes back. The variables come from an in-memory map wrapped as a lookup function,
 * so a test states its whole input and sets nothing in the process environment. Two tables send
 * one variable at a time through a shared helper onto a default record: the first checks accepted
 * values with predicates, the second compares whole error texts. The last test calls
 * applyOverrides directly, because it needs records that already hold values, several variables at
 * once and a rule that spans two keys.
 */
#include "config/config_env.h"

#include <gtest/gtest.h>

#include <map>

#include "testkit/table.h"

namespace {

// The accepted form is the prefix and 64 lowercase hex digits. The letters a and b are both hex
// digits, so the two values pass the format check and still differ from each other.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// The map is moved into the closure, so the lookup owns its variables and stays valid after the
// argument is gone. A name that is absent gives nullopt, while a name mapped to "" gives an empty
// string that is present; the merging test relies on being able to pass such empty values.
config::EnvLookup lookupFrom(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    // The lambda is not mutable, so its captured map is const: find works here where operator[]
    // would not compile.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Applies one variable to a default record; returns the error text or "".
std::string applyOne(const std::string& name, const std::string& value, config::Config* out = nullptr) {
  config::Config cfg;
  auto r = config::applyOverrides(cfg, lookupFrom({{name, value}}));
  // The copy happens whatever r holds, so a caller that passes out gets the record even after a
  // failure and must check the returned text as well.
  if (out) *out = cfg;
  return testkit::errorText(r);
}

// The predicates look at the typed field rather than at the text, so a row proves both that the
// variable reaches its own key and how its value is converted.
TEST(ConfigOverrides, EveryVariableSetsItsKey) {
  struct Case {
    std::string name, value;
    std::function<bool(const config::Config&)> check;
  };
  // The values show that treatment differs by key. The base URL keeps its outer blanks, while the
  // backend, the environment digest and the bundle root lose theirs. The roots split at colons and
  // keep empty parts, so "/a::/b" gives "/a", "" and "/b". Integers take a sign: "+4" is stored as
  // 4 and "-1" as -1. A backend of blanks only is accepted and ends up empty.
  const Case cases[] = {
      {"QUARNEL_API_BASE_URL", " https://a/ ", [](auto& c) { return c.api_base_url == " https://a/ "; }},
      {"QUARNEL_API_KEY", "k", [](auto& c) { return c.api_key == "k"; }},
      {"QUARNEL_API_KEY_FILE", "/t", [](auto& c) { return c.api_key_file == "/t"; }},
      {"QUARNEL_REDIRECT_UUID", "r", [](auto& c) { return c.redirect_uuid == "r"; }},
      {"QUARNEL_LOCAL_TARGET", "http://l", [](auto& c) { return c.local_target == "http://l"; }},
      {"QUARNEL_WORKFLOW_API_BASE_URL", "w", [](auto& c) { return c.workflow_api_base_url == "w"; }},
      {"QUARNEL_SOLVY_BASE_URL", "s", [](auto& c) { return c.solvy_base_url == "s"; }},
      {"QUARNEL_SOLVY_API_KEY", "sk", [](auto& c) { return c.solvy_api_key == "sk"; }},
      {"QUARNEL_SOLVY_API_KEY_FILE", "/sk", [](auto& c) { return c.solvy_api_key_file == "/sk"; }},
      {"QUARNEL_SOLVY_PRODUCER", "p", [](auto& c) { return c.solvy_producer == "p"; }},
      {"QUARNEL_SOLVY_PROJECT", "pr", [](auto& c) { return c.solvy_project == "pr"; }},
      {"QUARNEL_SOLVY_ENVIRONMENT", "e", [](auto& c) { return c.solvy_environment == "e"; }},
      {"QUARNEL_RUNNER_ALLOWED_ROOTS", "/a::/b",
       [](auto& c) { return c.runner_allowed_roots == std::vector<std::string>{"/a", "", "/b"}; }},
      {"QUARNEL_RUNNER_STATE_DB", "db", [](auto& c) { return c.runner_state_db == "db"; }},
      {"QUARNEL_RUNNER_WORKTREE_ROOT", "wt", [](auto& c) { return c.runner_worktree_root == "wt"; }},
      {"QUARNEL_RUNNER_MAX_CONCURRENCY", "+4", [](auto& c) { return c.runner_max_concurrency == 4; }},
      {"QUARNEL_RUNNER_CLAIM_INTERVAL_SECONDS", "-1", [](auto& c) { return c.runner_claim_interval_seconds == -1; }},
      {"QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS", "60",
       [](auto& c) { return c.runner_claim_interval_max_seconds == 60; }},
      {"QUARNEL_RUNNER_RUNTIME_COMMAND", "agent", [](auto& c) { return c.runner_runtime_command == "agent"; }},
      {"QUARNEL_RUNNER_RUNTIME_TIMEOUT_SECONDS", "900", [](auto& c) { return c.runner_runtime_timeout_seconds == 900; }},
      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "T", [](auto& c) { return c.runner_runtime_sandbox_required; }},
      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", "  LandLock ",
       [](auto& c) { return c.runner_runtime_sandbox_backend == "landlock"; }},
      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", "   ", [](auto& c) { return c.runner_runtime_sandbox_backend.empty(); }},
      // The Kelvin sign lower-cases to "k".
      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", "LANDLOC\u212A",
       [](auto& c) { return c.runner_runtime_sandbox_backend == "landlock"; }},
      {"QUARNEL_RUNNER_CODING_ARTIFACTS_ENABLED", "true", [](auto& c) { return c.runner_coding_artifacts_enabled; }},
      {"QUARNEL_RUNNER_REPOSITORY_ACQUISITION_ENABLED", "1",
       [](auto& c) { return c.runner_repository_acquisition_enabled; }},
      {"QUARNEL_RUNNER_ENVIRONMENT_DIGEST", " " + kDigestA + " ",
       [](auto& c) { return c.runner_environment_digest == kDigestA; }},
      {"QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGEST", kDigestA,
       [](auto& c) { return c.runner_dependency_lock_digest == kDigestA; }},
      {"QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS", kDigestA + " , " + kDigestB,
       [](auto& c) { return c.runner_dependency_lock_digests == std::vector<std::string>{kDigestA, kDigestB}; }},
      {"QUARNEL_RUNNER_ENVIRONMENT_MANIFEST", "/etc/env.json",
       [](auto& c) { return c.runner_environment_manifest == "/etc/env.json"; }},
      {"QUARNEL_RUNNER_DEPENDENCY_BUNDLE_ROOT", " /opt/deps ",
       [](auto& c) { return c.runner_dependency_bundle_root == "/opt/deps"; }},
      {"QUARNEL_AGENT_RUNNER_IMAGE_DIGEST", kDigestB, [](auto& c) { return c.runner_agent_runner_image_digest == kDigestB; }},
  };
  // A fresh record for each row keeps a value set by an earlier row from satisfying a later
  // predicate.
  for (const auto& c : cases) {
    config::Config cfg;
    EXPECT_EQ(applyOne(c.name, c.value, &cfg), "") << c.name;
    // The backend variable has several rows, so the value is printed next to the name to tell them
    // apart.
    EXPECT_TRUE(c.check(cfg)) << c.name << "=" << c.value;
  }
}

// Messages are compared in full, so their wording is part of the contract. The number and boolean
// errors use the wording of Go's strconv package and quote the rejected text.
TEST(ConfigOverrides, BadValuesFailWithTheirMessages) {
  struct Case {
    std::string name, value, error;
  };
  // Integers are quoted untrimmed, as in " 4", but the backend is quoted after trimming and
  // lower-casing: " Docker " is reported as "docker". 9223372036854775808 is one more than the
  // largest signed 64-bit integer, so it is out of range rather than bad syntax. The last row
  // parses well and fails later, since coding artifacts are still off in a default record; that
  // message names no variable.
  const Case cases[] = {
      {"QUARNEL_RUNNER_MAX_CONCURRENCY", " 4",
       "QUARNEL_RUNNER_MAX_CONCURRENCY: strconv.ParseInt: parsing \" 4\": invalid syntax"},
      {"QUARNEL_RUNNER_CLAIM_INTERVAL_SECONDS", "5s",
       "QUARNEL_RUNNER_CLAIM_INTERVAL_SECONDS: strconv.ParseInt: parsing \"5s\": invalid syntax"},
      {"QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS", "9223372036854775808",
       "QUARNEL_RUNNER_CLAIM_INTERVAL_MAX_SECONDS: strconv.ParseInt: parsing \"9223372036854775808\": value out of "
       "range"},
      {"QUARNEL_RUNNER_RUNTIME_TIMEOUT_SECONDS", "1.5",
       "QUARNEL_RUNNER_RUNTIME_TIMEOUT_SECONDS: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED", "yes",
       "QUARNEL_RUNNER_RUNTIME_SANDBOX_REQUIRED: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", " Docker ",
       "QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND: unsupported backend \"docker\""},
      {"QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND", " \u00C9CRAN ",
       "QUARNEL_RUNNER_RUNTIME_SANDBOX_BACKEND: unsupported backend \"\u00e9cran\""},
      {"QUARNEL_RUNNER_CODING_ARTIFACTS_ENABLED", "on",
       "QUARNEL_RUNNER_CODING_ARTIFACTS_ENABLED: strconv.ParseBool: parsing \"on\": invalid syntax"},
      {"QUARNEL_RUNNER_INTEGRATION_TESTS_ENABLED", "tRUE",
       "QUARNEL_RUNNER_INTEGRATION_TESTS_ENABLED: strconv.ParseBool: parsing \"tRUE\": invalid syntax"},
      {"QUARNEL_RUNNER_REPOSITORY_ACQUISITION_ENABLED", "2",
       "QUARNEL_RUNNER_REPOSITORY_ACQUISITION_ENABLED: strconv.ParseBool: parsing \"2\": invalid syntax"},
      {"QUARNEL_RUNNER_ENVIRONMENT_DIGEST", "sha256:" + std::string(64, 'A'),
       "QUARNEL_RUNNER_ENVIRONMENT_DIGEST must be a lowercase sha256 digest"},
      {"QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGEST", std::string(64, 'a'),
       "QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGEST must be a lowercase sha256 digest"},
      {"QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS", kDigestA + ",",
       "QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS must contain lowercase sha256 digests"},
      {"QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS", kDigestA + "," + kDigestA,
       "QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS contains a duplicate digest"},
      {"QUARNEL_RUNNER_ENVIRONMENT_MANIFEST", "/etc/env/", "QUARNEL_RUNNER_ENVIRONMENT_MANIFEST must be a clean absolute path"},
      {"QUARNEL_RUNNER_ENVIRONMENT_MANIFEST", "rel/env.json",
       "QUARNEL_RUNNER_ENVIRONMENT_MANIFEST must be a clean absolute path"},
      {"QUARNEL_RUNNER_DEPENDENCY_BUNDLE_ROOT", "/opt/../deps",
       "QUARNEL_RUNNER_DEPENDENCY_BUNDLE_ROOT must be a clean absolute path"},
      {"QUARNEL_AGENT_RUNNER_IMAGE_DIGEST", "sha256:abc", "QUARNEL_AGENT_RUNNER_IMAGE_DIGEST must be a lowercase sha256 digest"},
      {"QUARNEL_RUNNER_INTEGRATION_TESTS_ENABLED", "true", "integration tests require durable coding artifacts"},
  };
  // No record is asked for here: the rows fix the error text and say nothing about what a failed
  // call leaves behind.
  for (const auto& c : cases) EXPECT_EQ(applyOne(c.name, c.value), c.error) << c.name << "=" << c.value;
}

TEST(ConfigOverrides, OrderEmptyValuesAndMerging) {
  config::Config cfg;
  // These three fields stand for values already read from config.json, which the overrides are
  // then merged into.
  cfg.api_key = "from-file";
  cfg.runner_allowed_roots = {"/file"};
  cfg.runner_dependency_lock_digests = {kDigestA};
  // Empty variables change nothing; digests append, even a repeat of the file's.
  auto r = config::applyOverrides(cfg, lookupFrom({{"QUARNEL_API_KEY", ""},
                                                   {"QUARNEL_RUNNER_ALLOWED_ROOTS", ""},
                                                   {"QUARNEL_RUNNER_DEPENDENCY_LOCK_DIGESTS", kDigestA}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(cfg.api_key, "from-file");
  // An empty variable counts as unset for lists too: it neither clears the roots nor adds an empty
  // one.
  EXPECT_EQ(cfg.runner_allowed_roots, std::vector<std::string>{"/file"});
  // The file's digest comes first and the variable's is appended, giving the same digest twice.
  // Only a repeat inside the variable itself is refused, as the error table shows. The extra
  // parentheses keep the macro from splitting its arguments at the comma between the braces.
  EXPECT_EQ(cfg.runner_dependency_lock_digests, (std::vector<std::string>{kDigestA, kDigestA}));

  // The first failing check wins: concurrency (16) before the digest (26).
  config::Config other;
  // Both values are bad. The map sorts the digest's name before the concurrency's, so an error
  // about concurrency shows that the order of checks comes from applyOverrides and not from the
  // map.
  auto first = config::applyOverrides(
      other, lookupFrom({{"QUARNEL_RUNNER_ENVIRONMENT_DIGEST", "bad"}, {"QUARNEL_RUNNER_MAX_CONCURRENCY", "x"}}));
  ASSERT_FALSE(first);
  // The prefix is enough to tell which check failed; the rest of the text is covered by the table
  // above.
  EXPECT_TRUE(first.error().text().starts_with("QUARNEL_RUNNER_MAX_CONCURRENCY: ")) << first.error().text();

  // The cross-check applies whichever source set the keys.
  config::Config fromFile;
  fromFile.runner_integration_tests_enabled = true;
  // With no variable at all the call still fails, because the rule is tested on the merged record
  // and not on the variables alone. The next call shows the other side: the flag from the file and
  // coding artifacts from the environment together satisfy it.
  EXPECT_FALSE(config::applyOverrides(fromFile, lookupFrom({})));
  EXPECT_TRUE(config::applyOverrides(fromFile, lookupFrom({{"QUARNEL_RUNNER_CODING_ARTIFACTS_ENABLED", "1"}})));
}

}  // namespace
