/*
 * Checks how Git commands for remotes are started, how their output is bounded and redacted, and
 * how repository names, readback lines and remote URLs are interpreted. The runner tests put a
 * script named git first on PATH; it records its arguments and environment, and its last argument
 * selects what it prints and how it exits. The name tests run four transports with their default
 * resolvers behind a proxy address that refuses connections, so a name is either refused or fails
 * later on the way to the provider. The remaining tests feed tables of strings to single
 * functions. The environment changes apply to the whole process, so each fixture object must live
 * as long as the calls that depend on it.
 */
#include "runner/repositories/remote_git.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/process.h"
#include "runner/acquisition/transport.h"
#include "runner/cleanup/published_ref.h"
#include "runner/delivery/transport.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/source.h"
#include "runnerprotocol/worker_fixtures.h"
#include "testkit/git_repo.h"
#include "testkit/records.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

namespace wf = worker_fixtures;
using runner::repositories::RemoteGitOptions;
using runner::repositories::runDeliveryGit;
using testkit::ctx;
using testkit::errorText;

// The test for a secret crossing the cut depends on the length of this value and searches for its
// last six characters, so a change here has to be carried over there.
const std::string kRemoteToken = "tok-5ecret-9f8e7d";

// A stand-in `git` first on $PATH: it records its arguments and the
// environment it was started with, then behaves as its first argument after
// "-C <dir>" says.
struct StandInGit {
  testkit::TempDir tmp;
  // Filled at the end of the constructor, once the script exists. Declared after tmp, it is
  // destroyed first, before the directory its PATH points into.
  std::optional<testkit::ScopedEnv> env;
  runner::repositories::RemoteCredential credential{"x-access-token", kRemoteToken};
  // Points at the credential member of this same object. A copy of the struct would still point
  // into the original, so tests use the object in place.
  RemoteGitOptions withCredential{.credential = &credential, .askPassHost = "github.com"};

  StandInGit() {
    std::filesystem::create_directories(tmp.join("bin"));
    // The script reads /proc/$$/environ rather than its own variables because that holds the
    // environment as it was at the start of the process, separated by NUL bytes that tr turns into
    // lines. The empty loop leaves the final argument in "last". The modes "exact" and "over"
    // print 65,536 bytes and one more; "leak" and "cross" print the token and exit with a failure.
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > " +
        tmp.join("args") +
        "\n"
        "tr '\\0' '\\n' < /proc/$$/environ > " +
        tmp.join("env") +
        "\n"
        "for last; do :; done\n"
        "case \"$last\" in\n"
        "  exact) head -c 65536 /dev/zero | tr '\\0' x ;;\n"
        "  over) head -c 65537 /dev/zero | tr '\\0' x ;;\n"
        "  leak) head -c 70000 /dev/zero | tr '\\0' x; echo; echo \"fatal: sent $TALVENDO_GIT_ASKPASS_TOKEN to "
        "/srv/x\"; exit 3 ;;\n"
        "  cross) printf 'error: %s' \"$TALVENDO_GIT_ASKPASS_TOKEN\"; head -c 65520 /dev/zero | tr '\\0' y; echo ' "
        "rejected'; exit 1 ;;\n"
        "  *) echo ok ;;\n"
        "esac\n";
    // The execute bits are needed for the script to be found and run as git through PATH.
    testkit::writeFile(tmp.join("bin/git"), script, 0755);
    // A mix of variables that should reach git, such as SSL_CERT_FILE and https_proxy, and others
    // that should be dropped or replaced, such as HOME, GIT_DIR and LC_ALL. PATH keeps the system
    // directories because the script itself needs tr and head.
    std::vector<std::pair<std::string, std::optional<std::string>>> vars = {
        {"PATH", tmp.join("bin") + ":/usr/bin:/bin"},
        {"HOME", "/root"},
        {"GIT_DIR", "/elsewhere"},
        {"SSH_AUTH_SOCK", "/agent"},
        {"GIT_ASKPASS", "/evil"},
        {"SSL_CERT_FILE", "/ca.pem"},
        {"GIT_SSL_CAINFO", "/git-ca.pem"},
        {"LC_ALL", "en_US.UTF-8"},
        {"https_proxy", "http://proxy:3128"}};
    // These are removed from the environment, so that values set on the machine running the tests
    // cannot show up in the exact list that is compared later.
    for (const char* name :
         {"PATHEXT", "SystemRoot", "WINDIR", "LANG", "LC_CTYPE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "TMP", "TEMP",
          "TMPDIR", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "no_proxy", "TALVENDO_GIT_ASKPASS_TOKEN"}) {
      vars.emplace_back(name, std::nullopt);
    }
    env.emplace(vars);
  }
  // Each run of the script overwrites both files, so this returns what the latest run recorded.
  std::string read(const std::string& name) const { return testkit::readFile(tmp.join(name)); }
};

// `git -C /repo <hooks off> <name>`: the stand-in acts on the last argument.
base::GitCommand command(const std::string& name) {
  // The directory only has to appear as the argument of -C. The script does not enter it, so it
  // need not exist.
  return {.profile = base::kGitObjects, .args = {name}, .dir = "/repo"};
}

TEST(DeliveryGitRunner, GitSeesOnlyAllowedVariablesAndTheAskPassEntries) {
  StandInGit git;
  // Git is expected to get the running program itself as its askpass helper, so the expected path
  // has to be found at run time.
  auto self = base::selfExecutable();
  ASSERT_TRUE(self);
  ASSERT_TRUE(runDeliveryGit(ctx(), git.withCredential, command("status")));
  std::vector<std::string> env;
  std::istringstream lines(git.read("env"));
  // PATH contains the name of the temporary directory, which differs from run to run, so its value
  // is masked.
  for (std::string line; std::getline(lines, line);) env.push_back(line.starts_with("PATH=") ? "PATH=..." : line);
  // The first three entries are inherited from the fixture's environment. The rest are set by the
  // runner and must come in exactly this order.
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
      "TALVENDO_GIT_ASKPASS_TOKEN=" + kRemoteToken,
      "TALVENDO_GIT_ASKPASS_HOST=github.com",
  };
  // The shell may add its own PWD; nothing else. The kept variables come in
  // the order of this process's environment.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("PWD="); });
  // Has to come before the sort and must stop the test, since the sort needs at least three
  // elements.
  ASSERT_EQ(env.size(), want.size());
  // Sorts only the inherited entries. Upper case comes before lower case in byte order, which
  // gives PATH, SSL_CERT_FILE, https_proxy as in the expected list. The order of the runner's own
  // entries stays under test.
  std::sort(env.begin(), env.begin() + 3);
  EXPECT_EQ(env, want);
  EXPECT_EQ(git.read("args"), "-C\n/repo\n-c\ncore.hooksPath=/dev/null\nstatus\n");
}

TEST(DeliveryGitRunner, WithoutCredentialNoAskPassIsNamed) {
  StandInGit git;
  ASSERT_TRUE(runDeliveryGit(ctx(), {}, command("status")));
  // The search for a part of the name covers both GIT_ASKPASS, which the fixture does set in the
  // environment, and the four TALVENDO_GIT_ASKPASS variables.
  EXPECT_EQ(git.read("env").find("ASKPASS"), std::string::npos);
}

// A caller's own extra variables pass; the allow-list of every other caller
// stays as it is.
TEST(DeliveryGitRunner, ExtraVariablesPassOnlyForTheCallerThatNamesThem) {
  StandInGit git;
  ASSERT_TRUE(runDeliveryGit(ctx(), {.extraVariables = {"GIT_SSL_CAINFO"}}, command("status")));
  EXPECT_NE(git.read("env").find("GIT_SSL_CAINFO=/git-ca.pem\n"), std::string::npos);
  // Runs a second time without the option, to show that naming the variable once does not widen
  // the list for later calls.
  ASSERT_TRUE(runDeliveryGit(ctx(), {}, command("status")));
  EXPECT_EQ(git.read("env").find("GIT_SSL_CAINFO"), std::string::npos);
}

// Commands that reach a remote start with the same guards; only a
// credentialed one also turns redirects off.
TEST(DeliveryGitRunner, RemoteCommandTurnsRedirectsOffWithACredential) {
  StandInGit git;
  // Nothing is run here; only the argument list is built. The /ca.pem value comes from the
  // SSL_CERT_FILE that the fixture sets, so the fixture is needed for the command without a
  // credential too.
  const std::vector<std::string> plain = {"git",
                                          "-C",
                                          "/dir",
                                          "-c",
                                          "core.hooksPath=/dev/null",
                                          "-c",
                                          "credential.helper=",
                                          "-c",
                                          "http.sslCAInfo=/ca.pem",
                                          "ls-remote"};
  EXPECT_EQ(base::gitArguments(runner::repositories::remoteGitCommand({}, "/dir", {"ls-remote"})), plain);
  auto withCredential = plain;
  // Inserted before the last element, because git accepts -c settings only ahead of the
  // subcommand. With redirects off, a server cannot send a request made with the credential on to
  // another address.
  withCredential.insert(withCredential.end() - 1, {"-c", "http.followRedirects=false"});
  EXPECT_EQ(base::gitArguments(runner::repositories::remoteGitCommand(git.withCredential, "/dir", {"ls-remote"})),
            withCredential);
}

TEST(DeliveryGitRunner, BoundsSuccessfulOutputAndRedactsTheFailedTail) {
  StandInGit git;
  auto exact = runDeliveryGit(ctx(), {}, command("exact"));
  ASSERT_TRUE(exact) << exact.error().text();
  // Exactly 65,536 bytes still pass and come back whole. One byte more is an error, even though
  // the command succeeded, and not a shortened result.
  EXPECT_EQ(exact->size(), 65536u);
  EXPECT_EQ(testkit::errorText(runDeliveryGit(ctx(), {}, command("over"))), "git delivery output exceeded its bound");

  // This output is longer than the bound as well, but the command failed, so the exit status is
  // reported and not the length.
  auto leaked = runDeliveryGit(ctx(), git.withCredential, command("leak"));
  ASSERT_FALSE(leaked);
  EXPECT_EQ(leaked.error().text(), "trusted Git operation failed: exit status 3");
  // The typed error sits inside the returned one. The excerpt is read from it because the outer
  // text gives only the exit status.
  const auto* failure = base::find<runner::repositories::GitDeliveryCommandError>(leaked.error());
  ASSERT_NE(failure, nullptr);
  // The 70,000 filler characters stand on an earlier line and are not in the excerpt. In the line
  // that is kept, both the token and the path are replaced.
  EXPECT_EQ(failure->excerpt, "fatal: sent [redacted] to [redacted]");
}

// The script prints 7 bytes of prefix, the 17 bytes of the token, 65,520 filler bytes and 10
// closing bytes, 65,554 in all. The last 65,536 begin at offset 18, which is 11 bytes into the
// token and leaves its last 6 characters at the front.
TEST(DeliveryGitRunner, SecretCrossingTheExaminedTailIsRedactedWhole) {
  StandInGit git;
  // Only the last 65,536 bytes are examined, and they begin inside the
  // token: its end must not survive the cut.
  auto crossed = runDeliveryGit(ctx(), git.withCredential, command("cross"));
  ASSERT_FALSE(crossed);
  const auto* failure = base::find<runner::repositories::GitDeliveryCommandError>(crossed.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->excerpt.starts_with("[redacted]yyy"))
      << failure->excerpt.substr(0, 80) << "..." << failure->excerpt.size();
  // Looks for the remainder and not the whole token, since a search for the full value would not
  // notice a fragment left by the cut.
  EXPECT_EQ(failure->excerpt.find("9f8e7d"), std::string::npos);
}

// A loopback port nothing listens on: a proxy there refuses every
// connection, so a command that would reach the provider fails without
// leaving this machine.
int closedLoopbackPort() {
  // The port field of the zeroed address stays 0, so bind picks a free port and getsockname
  // reports which one. The socket never listens and is closed again; only the number is used.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The kernel reports the port in network byte order, and the proxy URL needs the ordinary
  // number.
  return ntohs(addr.sin_port);
}

enum class Outcome { Refused, Reached };

// Lets GoogleTest print the outcome in words when a comparison fails. It stands in the same
// namespace as the enum so that it is found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, Outcome o) {
  return out << (o == Outcome::Refused ? "refused" : "reached the provider");
}

// Each caller that turns a leased owner/name into a remote, run with its
// own default resolver; whether it refused the name or went on to the
// provider.
struct Callers {
  testkit::TempDir tmp;
  testkit::GitRepo repo{tmp.join("repo")};
  std::optional<testkit::ScopedEnv> env;

  Callers() {
    repo.commitFile("a.txt", "one\n");
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    // Both spellings are set because programs differ in which one they read. The NO_PROXY
    // variables are removed so that no exception lets a connection pass around the proxy.
    env.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"HTTPS_PROXY", proxy}, {"https_proxy", proxy}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  }

  // The read fails for either outcome, so only the error text tells them apart. Any text other
  // than the name refusal counts as reached, which means a change to that message turns refused
  // names into reached ones here.
  Outcome delivery(const std::string& name) const {
    auto credential = wf::gitCredential();
    credential.repository = name;
    runner::delivery::GitCLIDeliveryTransport transport;
    auto read = transport.ReadRef(ctx(), repo.dir(), "", "refs/heads/w", &credential);
    EXPECT_FALSE(read) << name;
    return errorText(read) == "trusted Git credential repository is invalid" ? Outcome::Refused : Outcome::Reached;
  }
  // Takes the name in a credential built in place, but reports a bad one with the same text as the
  // delivery transport.
  Outcome cleanup(const std::string& name) const {
    runner::cleanup::GitCLIPublishedRefTransport transport;
    auto read = transport.ReadRef(ctx(), repo.dir(), "refs/heads/w", {"github", name, {"x-access-token", "tok"}});
    EXPECT_FALSE(read) << name;
    return errorText(read) == "trusted Git credential repository is invalid" ? Outcome::Refused : Outcome::Reached;
  }
  Outcome acquisition(const std::string& name) const {
    auto credential = wf::repositoryCredential();
    credential.repository = name;
    runner::acquisition::GitCLIRepositoryAcquisitionTransport transport;
    auto made = transport.Materialize(ctx(), tmp.join("acquired"), testkit::probeAssignment(), credential);
    EXPECT_FALSE(made) << name;
    // This transport is recognized by its diagnostic code instead of its text. The test of made
    // comes first because EXPECT_FALSE does not stop on a success, and a success has no error to
    // read.
    if (!made && runner::diagnosticCode(made.error()) == "repository_acquisition_provider_invalid") {
      return Outcome::Refused;
    }
    return Outcome::Reached;
  }
  Outcome environmentSource(const std::string& name) const {
    auto credential = wf::buildRepositoryCredential();
    credential.repository = name;
    // Runs once for each name. Creating a directory that already exists is not an error.
    std::filesystem::create_directories(tmp.join("sources"));
    runner::environmentbuild::GitCLIEnvironmentBuildSourceTransport transport;
    auto made = transport.MaterializeEnvironmentSource(ctx(), tmp.join("sources"), wf::claimedBuild(), credential);
    EXPECT_FALSE(made) << name;
    if (!made && runner::FailureSummary(made.error()) == "repository provider identity is invalid") {
      return Outcome::Refused;
    }
    return Outcome::Reached;
  }
};

// Every caller agrees on which provider repositories exist: the same names
// are refused before anything runs, or reach the provider.
TEST(ProviderRepositoryRemote, EveryCallerAcceptsTheSameNames) {
  // Marks the limit for the repository part: 100 characters are accepted, and the row that appends
  // one more is refused.
  const std::string longPart(100, 'p');
  // Dots, dashes and underscores are accepted inside a part, even two dots in a row, but the
  // repository part may not begin with one. A name needs exactly one slash with text on both
  // sides.
  const struct {
    std::string name;
    Outcome want;
  } cases[] = {
      {"acme/widgets", Outcome::Reached},
      {"a.b/c_d-e", Outcome::Reached},
      {"owner/a..b", Outcome::Reached},
      {"owner/" + longPart, Outcome::Reached},
      {"owner/-repo", Outcome::Refused},
      {"owner/.repo", Outcome::Refused},
      {"owner/_repo", Outcome::Refused},
      {"owner/..", Outcome::Refused},
      {"owner/.", Outcome::Refused},
      {"owner/", Outcome::Refused},
      {"/name", Outcome::Refused},
      {"a/b/c", Outcome::Refused},
      {"owner/na me", Outcome::Refused},
      {"owner/" + longPart + "q", Outcome::Refused},
  };
  // One fixture serves all names, so the proxy settings stay in place for the whole loop.
  Callers callers;
  for (const auto& c : cases) {
    EXPECT_EQ(callers.delivery(c.name), c.want) << "delivery: " << c.name;
    EXPECT_EQ(callers.cleanup(c.name), c.want) << "cleanup: " << c.name;
    EXPECT_EQ(callers.acquisition(c.name), c.want) << "acquisition: " << c.name;
    EXPECT_EQ(callers.environmentSource(c.name), c.want) << "environment source: " << c.name;
  }
}

TEST(ProviderRepositoryRemote, BuildsTheCloneURLOrSaysWhyNot) {
  // The want field holds either the URL or the error text. The provider is compared with case, so
  // "GitHub" is unsupported, and the base URL is used as given, including its port.
  const struct {
    std::string provider, repository, baseURL, want;
  } cases[] = {
      {"github", "acme/widgets", "https://github.com", "https://github.com/acme/widgets.git"},
      {"github", "owner/a..b", "https://github.com", "https://github.com/owner/a..b.git"},
      {"github", "acme/widgets", "http://127.0.0.1:9", "http://127.0.0.1:9/acme/widgets.git"},
      {"GitHub", "acme/widgets", "https://github.com", "trusted Git credential provider is unsupported"},
      {"github", "acme", "https://github.com", "trusted Git credential repository is invalid"},
  };
  for (const auto& c : cases) {
    auto url = runner::repositories::providerRepositoryRemote(c.provider, c.repository, c.baseURL);
    EXPECT_EQ(url ? *url : url.error().text(), c.want) << c.provider << " " << c.repository;
  }
  // The environment source's summary names the refusal once; the cause
  // says which rule refused.
  Callers callers;
  auto credential = wf::buildRepositoryCredential();
  credential.repository = "owner/-repo";
  std::filesystem::create_directories(callers.tmp.join("sources"));
  runner::environmentbuild::GitCLIEnvironmentBuildSourceTransport transport;
  auto made = transport.MaterializeEnvironmentSource(ctx(), callers.tmp.join("sources"), wf::claimedBuild(), credential);
  ASSERT_FALSE(made);
  // The detail joins the code, the summary and the cause with colons, so a summary that repeated
  // the cause would show up here.
  EXPECT_EQ(runner::DiagnosticDetail(made.error()),
            "git_source_unavailable: repository provider identity is invalid: trusted Git credential repository is "
            "invalid");
}

TEST(RemoteGitReadback, TakesExactlyOneWellFormedLine) {
  const std::string oid(40, 'a');
  // A blank output means the ref is absent, which is a success and not an error. An id has 40 or
  // 64 hexadecimal digits and comes back in lower case; a tab or a space may separate it from the
  // ref. The row with w2 shows that the name must match in full, not just at its start.
  const struct {
    std::string name, output, want;
  } cases[] = {
      {"absent", "  \n", "<absent>"},
      {"one line", oid + "\trefs/heads/w\n", oid},
      {"upper case", std::string(40, 'A') + "\trefs/heads/w", oid},
      {"sha-256", std::string(64, 'b') + " refs/heads/w", std::string(64, 'b')},
      {"two lines", oid + "\trefs/heads/w\n" + oid + "\trefs/heads/w", "git readback returned more than one exact ref"},
      {"a warning beside the ref", "warning: redirecting\n" + oid + "\trefs/heads/w",
       "git readback returned more than one exact ref"},
      {"another ref", oid + "\trefs/heads/w2", "git readback returned an invalid ref"},
      {"short id", std::string(39, 'a') + "\trefs/heads/w", "git readback returned an invalid ref"},
      {"extra field", oid + "\trefs/heads/w\tx", "git readback returned an invalid ref"},
  };
  for (const auto& c : cases) {
    auto parsed = runner::repositories::parseExactRef(c.output, "refs/heads/w");
    // Three results are folded into one string: the error text, the id, or a marker for a
    // successful parse without a ref.
    const std::string got = !parsed ? parsed.error().text() : (*parsed ? **parsed : "<absent>");
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RemoteGitHost, IsTheLowerCasedAuthorityWithoutUserInformation) {
  // The port stays part of the result, and so do the brackets of an IPv6 address. A local path has
  // no authority and gives an empty string. The address with a leading zero is ambiguous: read as
  // octal, 0177 is 64 + 56 + 7 = 127, while read as decimal it is 177.
  const struct {
    std::string url, want;
  } cases[] = {
      {"https://github.com/o/n.git", "github.com"},
      {"https://user@GitHub.COM:8443/o/n.git", "github.com:8443"},
      {"http://127.0.0.1:9", "127.0.0.1:9"},
      {"https://[::1]:8443/o/n.git", "[::1]:8443"},
      {"https://x@0177.0.0.1/o/n.git", ""},  // no host a credential could be pinned to
      {"/srv/git/o/n.git", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::repositories::remoteHost(c.url), c.want) << c.url;
}

}  // namespace
