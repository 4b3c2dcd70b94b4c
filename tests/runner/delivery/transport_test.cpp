#include "runner/delivery/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "fakes/git_http.h"
#include "runner/delivery/rejection.h"
#include "runner/repositories/remote_git.h"
#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/test_authority.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using runner::delivery::GitCLIDeliveryTransport;
using runner::delivery::RemoteRef;
using testkit::ctx;
using testkit::errorText;

const std::string kDeliveryToken = "tok-5ecret-9f8e7d";

// A work repository with two commits and an empty bare remote "origin".
struct RemoteFixture {
  testkit::TempDir tmp;
  testkit::GitRepo work{tmp.join("work")};
  std::string bare = tmp.join("remote.git");
  std::string base;
  std::string head;
  GitCLIDeliveryTransport transport;

  RemoteFixture() {
    base = work.commitFile("a.txt", "one\n");
    head = work.commitFile("a.txt", "two\n");
    testkit::runGitIn(tmp.str(), {"init", "--quiet", "--bare", bare});
    work.git({"remote", "add", "origin", bare});
  }
  std::string remoteRef(const std::string& ref) const {
    return testkit::runGitIn(bare, {"for-each-ref", "--format=%(objectname)", ref});
  }
};

std::string upperCased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

TEST(GitDeliveryTransport, PushesReadsBackAndDeletesUnderExactLeases) {
  RemoteFixture f;
  const std::string ref = "refs/heads/work";
  auto absent = f.transport.ReadRef(ctx(), f.work.dir(), "origin", ref, nullptr);
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(absent->exists);
  EXPECT_EQ(absent->oid, "");

  ASSERT_TRUE(f.transport.PushExact(ctx(), f.work.dir(), "origin", f.base, ref, "", nullptr));
  auto read = f.transport.ReadRef(ctx(), f.work.dir(), "origin", ref, nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->oid, f.base);
  EXPECT_TRUE(read->exists);

  ASSERT_TRUE(f.transport.PushExact(ctx(), f.work.dir(), "origin", f.head, ref, f.base, nullptr));
  EXPECT_EQ(f.remoteRef(ref), f.head + "\n");

  // A lease that no longer holds changes nothing.
  auto stale = f.transport.PushExact(ctx(), f.work.dir(), "origin", f.base, ref, f.base, nullptr);
  EXPECT_FALSE(stale);
  EXPECT_EQ(f.remoteRef(ref), f.head + "\n");
  EXPECT_FALSE(f.transport.DeleteExact(ctx(), f.work.dir(), "origin", ref, f.base, nullptr));
  EXPECT_EQ(f.remoteRef(ref), f.head + "\n");

  ASSERT_TRUE(f.transport.DeleteExact(ctx(), f.work.dir(), "origin", ref, upperCased(f.head), nullptr));
  EXPECT_EQ(f.remoteRef(ref), "");
}

// Whatever Git variables the runner was started with, each command works
// on the repository it is given and that repository's remote.
TEST(GitDeliveryTransport, InheritedGitVariablesAreIgnored) {
  RemoteFixture f;
  testkit::GitRepo decoy(f.tmp.join("decoy"));
  decoy.commitFile("a.txt", "decoy\n");
  const std::string decoyRemote = f.tmp.join("decoy-remote.git");
  testkit::runGitIn(f.tmp.str(), {"init", "--quiet", "--bare", decoyRemote});
  decoy.git({"remote", "add", "origin", decoyRemote});
  testkit::DecoyGitEnvironment env(decoy);

  auto resolved = f.transport.ResolveLocal(ctx(), f.work.dir(), "HEAD");
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(*resolved, f.head);
  ASSERT_TRUE(f.transport.PushExact(ctx(), f.work.dir(), "origin", f.head, "refs/heads/w", "", nullptr));
  EXPECT_EQ(f.remoteRef("refs/heads/w"), f.head + "\n");
  EXPECT_EQ(testkit::runGitIn(decoyRemote, {"for-each-ref"}), "");
}

TEST(GitDeliveryTransport, ReadRefRefusesAnswersThatAreNotOneExactRef) {
  RemoteFixture f;
  f.work.git({"push", "--quiet", f.bare, f.head + ":refs/heads/x/w", f.head + ":refs/tags/x/w"});
  // ls-remote matches a pattern against the tail of each ref: "x/w" names
  // both refs, "heads/x/w" one whose full name differs.
  EXPECT_EQ(errorText(f.transport.ReadRef(ctx(), f.work.dir(), "origin", "x/w", nullptr)),
            "git readback returned more than one exact ref");
  EXPECT_EQ(errorText(f.transport.ReadRef(ctx(), f.work.dir(), "origin", "heads/x/w", nullptr)),
            "git readback returned an invalid ref");
}

TEST(GitDeliveryTransport, FetchesOneExactObject) {
  RemoteFixture f;
  ASSERT_TRUE(f.transport.PushExact(ctx(), f.work.dir(), "origin", f.head, "refs/heads/w", "", nullptr));
  testkit::GitRepo other(f.tmp.join("other"));
  other.git({"remote", "add", "origin", f.bare});
  ASSERT_TRUE(f.transport.FetchExact(ctx(), other.dir(), "origin", f.head, nullptr));
  EXPECT_EQ(other.git({"cat-file", "-t", f.head}), "commit\n");
}

TEST(GitDeliveryTransport, RefusesBadInputsBeforeContactingAnyRemote) {
  RemoteFixture f;
  runnerprotocol::GitDeliveryCredential credential{"att", "github", "owner/name", "x-access-token", kDeliveryToken,
                                                   "",    {}};
  struct Case {
    std::string name;
    std::function<base::Result<>()> call;
    std::string want;
  } cases[] = {
      {"remote name",
       [&] { return f.transport.PushExact(ctx(), f.work.dir(), "-x", f.head, "refs/heads/w", "", nullptr); },
       "trusted Git remote name is invalid"},
      {"tag deletion",
       [&] { return f.transport.DeleteExact(ctx(), f.work.dir(), "origin", "refs/tags/v1", f.head, nullptr); },
       "trusted Git deletion identity is invalid"},
      {"short expected id",
       [&] {
         return f.transport.DeleteExact(ctx(), f.work.dir(), "origin", "refs/heads/w", f.head.substr(1), nullptr);
       },
       "trusted Git deletion identity is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(c.call()), c.want) << c.name;

  struct RemoteCase {
    std::string provider;
    std::string repository;
    std::string want;
  } remotes[] = {
      {"github", "owner/name", ""},
      {"GitHub", "owner/name", "trusted Git credential provider is unsupported"},
      {"github", "a/b/c", "trusted Git credential repository is invalid"},
      {"github", "owner/..", "trusted Git credential repository is invalid"},
      {"github", "/name", "trusted Git credential repository is invalid"},
      {"github", "owner/na me", "trusted Git credential repository is invalid"},
  };
  for (const auto& r : remotes) {
    EXPECT_EQ(errorText(runner::repositories::providerRepositoryRemote(r.provider, r.repository)), r.want)
        << r.provider << " " << r.repository;
  }
  EXPECT_EQ(*runner::repositories::providerRepositoryRemote("github", "owner/name"), "https://github.com/owner/name.git");
  EXPECT_EQ(f.remoteRef("refs/heads/w"), "");
}

TEST(GitDeliveryTransport, HookRefusalIsClassifiedWithARedactedExcerpt) {
  RemoteFixture f;
  const std::string hook = f.bare + "/hooks/pre-receive";
  testkit::writeFile(
      hook, "#!/bin/sh\necho 'error: GH006: Protected branch update failed for refs/heads/w.' >&2\nexit 1\n", 0755);
  auto pushed = f.transport.PushExact(ctx(), f.work.dir(), "origin", f.head, "refs/heads/w", "", nullptr);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().text(), "trusted Git operation failed: exit status 1");
  const auto classified = runner::delivery::classifyPushFailure(pushed.error());
  ASSERT_TRUE(classified);
  EXPECT_EQ(classified->Code, "push_declined_by_remote_policy");
  EXPECT_EQ(classified->GitOutput,
            "! " + f.head +
                ":refs/heads/w [remote rejected] (pre-receive hook declined) | remote: error: GH006: "
                "Protected branch update failed for refs/heads/w. | error: failed to push some refs to '[redacted]");
  EXPECT_EQ(f.remoteRef("refs/heads/w"), "");
}

// Two HTTP Git servers; the first holds owner/name.git and wants the token.
struct HttpFixture : RemoteFixture {
  std::string root1 = tmp.join("srv1");
  std::string root2 = tmp.join("srv2");
  fakes::GitHttpServer provider{root1, {.user = "x-access-token", .token = kDeliveryToken}};
  fakes::GitHttpServer other{root2};
  runnerprotocol::GitDeliveryCredential credential{"att", "github", "owner/name", "x-access-token", kDeliveryToken,
                                                   "",    {}};

  HttpFixture() {
    for (const auto& root : {root1, root2}) {
      fs::create_directories(root + "/owner");
      testkit::runGitIn(tmp.str(), {"init", "--quiet", "--bare", root + "/owner/name.git"});
      testkit::runGitIn(root + "/owner/name.git", {"config", "http.receivepack", "true"});
    }
  }
  GitCLIDeliveryTransport transport() const { return GitCLIDeliveryTransport(provider.baseURL()); }
};

TEST(GitDeliveryTransport, CredentialGoesOnlyToTheProviderThroughAskPass) {
  HttpFixture f;
  // What an agent could have written into the repository's configuration.
  f.work.git({"config", "url." + f.other.baseURL() + "/.insteadOf", f.provider.baseURL() + "/"});
  f.work.git({"config", "http.extraHeader", "X-Leak: " + kDeliveryToken});
  f.work.git({"config", "credential.helper", "store"});

  auto transport = f.transport();
  ASSERT_TRUE(transport.PushExact(ctx(), f.work.dir(), "ignored", f.head, "refs/heads/w", "", &f.credential));
  auto read = transport.ReadRef(ctx(), f.work.dir(), "ignored", "refs/heads/w", &f.credential);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->oid, f.head);
  EXPECT_EQ(testkit::runGitIn(f.root1 + "/owner/name.git", {"rev-parse", "refs/heads/w"}), f.head + "\n");

  EXPECT_EQ(f.other.requestCount(), 0u);
  const auto requests = f.provider.requests();
  ASSERT_FALSE(requests.empty());
  bool authenticated = false;
  for (const auto& r : requests) {
    EXPECT_FALSE(r.hasHeader("X-Leak")) << r.path;
    EXPECT_EQ(r.path.find(kDeliveryToken), std::string::npos);
    EXPECT_EQ(r.query.find(kDeliveryToken), std::string::npos);
    authenticated = authenticated || r.hasHeader("Authorization");
  }
  EXPECT_TRUE(authenticated);
  EXPECT_FALSE(fs::exists(f.work.dir() + "/.git/credentials"));
}

TEST(GitDeliveryTransport, CredentialedFetchLandsInTheRepositoryItself) {
  HttpFixture f;
  auto transport = f.transport();
  ASSERT_TRUE(transport.PushExact(ctx(), f.work.dir(), "ignored", f.head, "refs/heads/w", "", &f.credential));
  testkit::GitRepo other(f.tmp.join("other"));
  auto fetched = transport.FetchExact(ctx(), other.dir(), "ignored", "refs/heads/w:refs/heads/fetched", &f.credential);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(other.git({"rev-parse", "refs/heads/fetched"}), f.head + "\n");
  ASSERT_TRUE(transport.FetchExact(ctx(), other.dir(), "ignored", f.head, &f.credential));
  // No private repository is left behind.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".talvendo-git-delivery-") &&
                 fs::exists(entry.path() / "objects/info/alternates") &&
                 testkit::readFile((entry.path() / "objects/info/alternates").string()).find(other.dir()) !=
                     std::string::npos);
  }
}

TEST(GitDeliveryTransport, RefusedCredentialLeavesNoTokenInTheError) {
  HttpFixture f;
  auto wrong = f.credential;
  wrong.token = "tok-wrong-" + kDeliveryToken;
  auto transport = f.transport();
  auto pushed = transport.PushExact(ctx(), f.work.dir(), "ignored", f.head, "refs/heads/w", "", &wrong);
  ASSERT_FALSE(pushed);
  const auto* failure = base::find<runner::repositories::GitDeliveryCommandError>(pushed.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->excerpt.find("tok-"), std::string::npos) << failure->excerpt;
  EXPECT_EQ(pushed.error().text().find("tok-"), std::string::npos);
}

TEST(GitDeliveryTransport, AskPassAnswersNoTokenForAnotherHost) {
  HttpFixture f;
  auto sentToken = [&] {
    size_t n = 0;
    for (const auto& r : f.provider.requests()) {
      const std::string auth = r.header("Authorization");
      if (auth.starts_with("Basic ") && testkit::base64Decode(auth.substr(6)).find(kDeliveryToken) != std::string::npos)
        ++n;
    }
    return n;
  };
  // The helper is told the provider is github.com; the prompt names the fake.
  const runner::repositories::RemoteCredential answer{f.credential.username, f.credential.token};
  runner::repositories::RemoteGitOptions options{.credential = &answer, .askPassHost = "github.com"};
  auto refused = runner::repositories::runDeliveryGit(
      ctx(), options,
      runner::repositories::remoteGitCommand(options, f.work.dir(),
                                             {"ls-remote", f.provider.baseURL() + "/owner/name.git"}));
  EXPECT_FALSE(refused);
  EXPECT_GT(f.provider.requestCount(), 0u);
  EXPECT_EQ(sentToken(), 0u);

  options.askPassHost = f.provider.host();
  auto answered = runner::repositories::runDeliveryGit(
      ctx(), options,
      runner::repositories::remoteGitCommand(options, f.work.dir(),
                                             {"ls-remote", f.provider.baseURL() + "/owner/name.git"}));
  EXPECT_TRUE(answered) << answered.error().text();
  EXPECT_GT(sentToken(), 0u);
}

TEST(GitDeliveryTransport, HttpsProviderIsTrustedOnlyThroughTheConfiguredAuthority) {
  RemoteFixture f;
  testkit::TestAuthority authority;
  const std::string root = f.tmp.join("srv");
  fs::create_directories(root + "/owner");
  testkit::runGitIn(f.tmp.str(), {"init", "--quiet", "--bare", root + "/owner/name.git"});
  testkit::runGitIn(root + "/owner/name.git", {"config", "http.receivepack", "true"});
  fakes::GitHttpServer provider{root,
                                {.user = "x-access-token",
                                 .token = kDeliveryToken,
                                 .certificatePath = authority.certificatePath(),
                                 .keyPath = authority.keyPath()}};
  runnerprotocol::GitDeliveryCredential credential{"att", "github", "owner/name", "x-access-token", kDeliveryToken,
                                                   "",    {}};
  GitCLIDeliveryTransport transport(provider.baseURL());

  {
    testkit::ScopedEnv untrusted({{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
    EXPECT_FALSE(transport.PushExact(ctx(), f.work.dir(), "ignored", f.head, "refs/heads/w", "", &credential));
  }
  testkit::ScopedEnv trusted({{"SSL_CERT_FILE", authority.caPath()}, {"SSL_CERT_DIR", std::nullopt}});
  auto pushed = transport.PushExact(ctx(), f.work.dir(), "ignored", f.head, "refs/heads/w", "", &credential);
  ASSERT_TRUE(pushed) << pushed.error().text();
  auto read = transport.ReadRef(ctx(), f.work.dir(), "ignored", "refs/heads/w", &credential);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->oid, f.head);
  EXPECT_EQ(testkit::runGitIn(root + "/owner/name.git", {"rev-parse", "refs/heads/w"}), f.head + "\n");
}

}  // namespace
