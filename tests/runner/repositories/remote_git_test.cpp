#include "runner/repositories/remote_git.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/testkit.h"

namespace {

using runner::repositories::RemoteCredential;
using testkit::ctx;

const std::string kToken = "ghs_" + std::string(36, 'k');

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::ranges::find(env, entry) != env.end();
}

bool names(const std::vector<std::string>& env, const std::string& name) {
  return std::ranges::any_of(env, [&](const std::string& e) { return e.starts_with(name + "="); });
}

TEST(RemoteGitTest, TheEnvironmentKeepsOnlyTheAllowListAndTheSealedSettings) {
  testkit::ScopedEnv env({{"PATH", "/usr/bin:/bin"},
                          {"HTTPS_PROXY", "http://proxy.invalid:3128"},
                          {"HOME", "/home/someone"},
                          {"GIT_DIR", "/elsewhere/.git"},
                          {"GIT_CONFIG_PARAMETERS", "'core.hookspath'='/tmp/hooks'"},
                          {"SSH_AUTH_SOCK", "/tmp/agent"}});
  const auto sealed = runner::repositories::remoteGitEnvironment(std::nullopt, "");
  for (const char* kept : {"PATH=/usr/bin:/bin", "HTTPS_PROXY=http://proxy.invalid:3128", "GIT_TERMINAL_PROMPT=0",
                           "GIT_OPTIONAL_LOCKS=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                           "GIT_CONFIG_SYSTEM=/dev/null", "GIT_ATTR_NOSYSTEM=1", "LC_ALL=C"}) {
    EXPECT_TRUE(has(sealed, kept)) << kept;
  }
  for (const char* dropped :
       {"HOME", "GIT_DIR", "GIT_CONFIG_PARAMETERS", "SSH_AUTH_SOCK", "GIT_ASKPASS", "TALVENDO_GIT_ASKPASS_TOKEN"}) {
    EXPECT_FALSE(names(sealed, dropped)) << dropped;
  }
  const auto withCredential =
      runner::repositories::remoteGitEnvironment(RemoteCredential{"x-access-token", kToken, ""}, "/opt/qs");
  for (const std::string& kept : std::vector<std::string>{"GIT_ASKPASS=/opt/qs", "TALVENDO_GIT_ASKPASS_MODE=1",
                                                          "TALVENDO_GIT_ASKPASS_USERNAME=x-access-token",
                                                          "TALVENDO_GIT_ASKPASS_TOKEN=" + kToken}) {
    EXPECT_TRUE(has(withCredential, kept)) << kept;
  }
}

TEST(RemoteGitTest, AFailureKeepsABoundedExcerptWithoutTheToken) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  const std::string missing = tmp.join(std::string(1200, 'm') + kToken);
  auto listed = runner::repositories::runRemoteGit(ctx(), repo.dir(), RemoteCredential{"u", kToken, "/bin/true"},
                                                   {"ls-remote", missing});
  ASSERT_FALSE(listed);
  const std::string text = listed.error().text();
  EXPECT_TRUE(text.starts_with("git ls-remote failed: ")) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  EXPECT_LE(text.size(), std::string("git ls-remote failed: ").size() + 1000);
  ASSERT_EQ(listed.error().causes().size(), 1u);
  EXPECT_EQ(listed.error().causes()[0].text(), "exit status 128");
}

TEST(RemoteGitTest, OutputBeyondTheBoundIsAnError) {
  testkit::TempDir tmp;
  testkit::GitRepo repo(tmp.join("repo"));
  const std::string blob = repo.commitFile("big.txt", std::string(70 << 10, 'b'));
  auto printed =
      runner::repositories::runRemoteGit(ctx(), repo.dir(), std::nullopt, {"cat-file", "-p", "HEAD:big.txt"});
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().text(), "git remote output exceeded its bound");
  auto small = runner::repositories::runRemoteGit(ctx(), repo.dir(), std::nullopt, {"rev-parse", "HEAD"});
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_EQ(*small, blob);
}

}  // namespace
