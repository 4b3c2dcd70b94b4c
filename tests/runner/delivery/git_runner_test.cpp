/*
 * Checks how runDeliveryGit starts Git and what it does with the output, using a shell script in
 * place of the real program. StandInGit puts the script first on PATH and sets up a mixed
 * environment; the script writes down its arguments and environment, then picks a behaviour from
 * the subcommand. The tests read those records back to check the filtered environment, and use the
 * output modes to check the size bound and the redaction of failures.
 */
#include "runner/delivery/git_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/process.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

using runner::delivery::DeliveryGitOptions;
using runner::delivery::runDeliveryGit;
using testkit::ctx;

// Its length matters: the "cross" output is sized so that the examined tail starts exactly at the
// last six of these 17 characters. A token of another length moves that cut.
const std::string kToken = "tok-5ecret-9f8e7d";

// A stand-in `git` first on $PATH: it records its arguments and the
// environment it was started with, then behaves as its first argument after
// "-C <dir>" says.
struct StandInGit {
  testkit::TempDir tmp;
  std::optional<testkit::ScopedEnv> env;
  runnerprotocol::GitDeliveryCredential credential{"att", "github", "o/n", "x-access-token", kToken, "", {}};

  StandInGit() {
    std::filesystem::create_directories(tmp.join("bin"));
    // The subcommand is $3 because the runner passes "-C <dir>" first. The failing modes print the
    // token from the environment they were given, so they show a leak only when a credential was
    // passed. The script finds head and tr through the PATH that the runner keeps.
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > " +
        tmp.join("args") +
        "\n"
        "tr '\\0' '\\n' < /proc/$$/environ > " +
        tmp.join("env") +
        "\n"
        "case \"$3\" in\n"
        "  exact) head -c 65536 /dev/zero | tr '\\0' x ;;\n"
        "  over) head -c 65537 /dev/zero | tr '\\0' x ;;\n"
        "  leak) head -c 70000 /dev/zero | tr '\\0' x; echo; echo \"fatal: sent $TALVENDO_GIT_ASKPASS_TOKEN to "
        "/srv/x\"; exit 3 ;;\n"
        "  cross) printf 'error: %s' \"$TALVENDO_GIT_ASKPASS_TOKEN\"; head -c 65520 /dev/zero | tr '\\0' y; echo ' "
        "rejected'; exit 1 ;;\n"
        "  *) echo ok ;;\n"
        "esac\n";
    testkit::writeFile(tmp.join("bin/git"), script, 0755);
    std::vector<std::pair<std::string, std::optional<std::string>>> vars = {
        {"PATH", tmp.join("bin") + ":/usr/bin:/bin"},
        {"HOME", "/root"},
        {"GIT_DIR", "/elsewhere"},
        {"SSH_AUTH_SOCK", "/agent"},
        {"GIT_ASKPASS", "/evil"},
        {"SSL_CERT_FILE", "/ca.pem"},
        {"LC_ALL", "en_US.UTF-8"},
        {"https_proxy", "http://proxy:3128"}};
    // Unset, so that values from the machine running the test cannot add lines to the environment
    // expected below.
    for (const char* name :
         {"PATHEXT", "SystemRoot", "WINDIR", "LANG", "LC_CTYPE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "TMP", "TEMP",
          "TMPDIR", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "no_proxy", "TALVENDO_GIT_ASKPASS_TOKEN"}) {
      vars.emplace_back(name, std::nullopt);
    }
    env.emplace(vars);
  }
  std::string read(const std::string& name) const { return testkit::readFile(tmp.join(name)); }
};

TEST(DeliveryGitRunner, GitSeesOnlyAllowedVariablesAndTheAskPassEntries) {
  StandInGit git;
  auto self = base::selfExecutable();
  ASSERT_TRUE(self);
  ASSERT_TRUE(runDeliveryGit(ctx(), "/repo", {&git.credential, "github.com"}, {"status"}));
  std::vector<std::string> env;
  std::istringstream lines(git.read("env"));
  for (std::string line; std::getline(lines, line);) env.push_back(line.starts_with("PATH=") ? "PATH=..." : line);
  const std::vector<std::string> want = {
      "PATH=...",
      "SSL_CERT_FILE=/ca.pem",
      "https_proxy=http://proxy:3128",
      "GIT_TERMINAL_PROMPT=0",
      "GIT_OPTIONAL_LOCKS=0",
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_CONFIG_SYSTEM=/dev/null",
      "GIT_ATTR_NOSYSTEM=1",
      "LC_ALL=C",
      "GIT_ASKPASS=" + *self,
      "TALVENDO_GIT_ASKPASS_MODE=1",
      "TALVENDO_GIT_ASKPASS_USERNAME=x-access-token",
      "TALVENDO_GIT_ASKPASS_TOKEN=" + kToken,
      "TALVENDO_GIT_ASKPASS_HOST=github.com",
  };
  // The shell may add its own PWD; nothing else. The kept variables come in
  // the order of this process's environment.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("PWD="); });
  ASSERT_EQ(env.size(), want.size());
  // Only the three inherited variables may come in varying order, so only they are sorted; in byte
  // order upper case precedes lower, which puts https_proxy third. The size check above guarantees
  // that three entries exist.
  std::sort(env.begin(), env.begin() + 3);
  EXPECT_EQ(env, want);
  EXPECT_EQ(git.read("args"), "-C\n/repo\nstatus\n");
}

TEST(DeliveryGitRunner, WithoutCredentialNoAskPassIsNamed) {
  StandInGit git;
  ASSERT_TRUE(runDeliveryGit(ctx(), "/repo", {}, {"status"}));
  // The substring covers both GIT_ASKPASS and the TALVENDO_GIT_ASKPASS_ names, so this also proves
  // that the inherited GIT_ASKPASS was dropped.
  EXPECT_EQ(git.read("env").find("ASKPASS"), std::string::npos);
}

TEST(DeliveryGitRunner, BoundsSuccessfulOutputAndRedactsTheFailedTail) {
  StandInGit git;
  // The bound is inclusive: 65,536 bytes are returned whole, while one byte more is an error even
  // though the script exits with 0.
  auto exact = runDeliveryGit(ctx(), "/repo", {}, {"exact"});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), 65536u);
  EXPECT_EQ(testkit::errorText(runDeliveryGit(ctx(), "/repo", {}, {"over"})), "git delivery output exceeded its bound");

  auto leaked = runDeliveryGit(ctx(), "/repo", {&git.credential, "github.com"}, {"leak"});
  ASSERT_FALSE(leaked);
  EXPECT_EQ(leaked.error().text(), "trusted Git operation failed: exit status 3");
  const auto* failure = base::find<runner::delivery::GitDeliveryCommandError>(leaked.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->excerpt, "fatal: sent [redacted] to [redacted]");
}

TEST(DeliveryGitRunner, SecretCrossingTheExaminedTailIsRedactedWhole) {
  StandInGit git;
  // Only the last 65,536 bytes are examined, and they begin inside the
  // token: its end must not survive the cut.
  auto crossed = runDeliveryGit(ctx(), "/repo", {&git.credential, "github.com"}, {"cross"});
  ASSERT_FALSE(crossed);
  const auto* failure = base::find<runner::delivery::GitDeliveryCommandError>(crossed.error());
  ASSERT_NE(failure, nullptr);
  // "error: " and the token take 24 bytes, the y's 65,520 and " rejected" with its newline 10,
  // together 65,554. The last 65,536 bytes thus start at offset 18, eleven characters into the
  // token, leaving "9f8e7d" at the front. That remnant has to become one [redacted] directly
  // before the y's.
  EXPECT_TRUE(failure->excerpt.starts_with("[redacted]yyy"))
      << failure->excerpt.substr(0, 80) << "..." << failure->excerpt.size();
  EXPECT_EQ(failure->excerpt.find("9f8e7d"), std::string::npos);
}

}  // namespace
