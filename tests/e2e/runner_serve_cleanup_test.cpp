// `runner serve` removing a published work branch for the delivery clean-up:
// the leased token reaches only the provider's host, whatever the registered
// repository's own configuration says.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "assignment_run.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "fakes/cleanup_control_plane.h"
#include "fakes/connect_proxy.h"
#include "fakes/git_http.h"
#include "fakes/workflow_api.h"
#include "runnerprotocol/worker_fixtures.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/serve.h"
#include "testkit/test_authority.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
namespace rp = runnerprotocol;
namespace wf = worker_fixtures;

// Whether any request carried the token, in any header.
bool carriesToken(const std::vector<fakes::RecordedRequest>& requests, const std::string& token) {
  for (const auto& request : requests) {
    for (const auto& [name, value] : request.headers) {
      if (value.find(token) != std::string::npos) return true;
      if (value.starts_with("Basic ") && testkit::base64Decode(value.substr(6)).find(token) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// A registered delivery repository whose work branch is published at the
// provider (acme/widgets on a loopback Git host that the proxy presents as
// github.com), a control plane that offers one published_ref clean-up task
// and leases its credential, and a trap where the repository's own
// configuration sends the provider's URLs.
struct PublishedBranchCleanup {
  testkit::TempDir dir;
  testkit::TestAuthority authority{{"github.com"}};
  rp::GitCleanupCredential credential = wf::cleanupCredential(base::now());
  std::unique_ptr<fakes::GitHttpServer> provider;
  std::unique_ptr<fakes::ConnectProxy> proxy;
  fakes::HttpServer trap;
  fakes::FakeWorkflowAPI api;
  fakes::FakeCleanupControlPlane plane{api};
  testkit::GitRepo work{dir.join("repos/work")};
  std::string published = dir.join("git/acme/widgets.git");
  std::string head;
  std::unique_ptr<testkit::BackgroundProcess> serve;

  PublishedBranchCleanup() {
    work.commitFile("a.txt", "one\n");
    head = work.commitFile("a.txt", "two\n");
    work.git({"branch", "feature/one", head});
    work.git({"config", "talvendo.repositoryFingerprint", "fp-1"});
    std::filesystem::create_directories(dir.join("git/acme"));
    testkit::runGitIn(dir.str(), {"init", "--quiet", "--bare", published});
    testkit::runGitIn(published, {"config", "http.receivepack", "true"});
    work.git({"push", "--quiet", published, "feature/one:refs/heads/feature/one"});
    work.git({"remote", "add", "origin", published});
    provider = std::make_unique<fakes::GitHttpServer>(
        dir.join("git"), fakes::GitHttpOptions{.user = credential.username,
                                                .token = credential.token,
                                                .certificatePath = authority.certificatePath(),
                                                .keyPath = authority.keyPath()});
    proxy = std::make_unique<fakes::ConnectProxy>(provider->port());
    // Asks for credentials the way a Git host does.
    trap.on("*", "*", fakes::Reply{.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"trap\""}}});

    const auto instance = fakes::Json::parse(testkit::registeredInstance().dump());
    for (const char* type : {"runner.instance-register", "runner.instance-heartbeat", "runner.instance-drain"}) {
      api.script(type, fakes::WorkflowScript::completed(instance));
    }
    api.script("runner.execution-claim-next",
               fakes::WorkflowScript::completed({{"found", false}, {"claimable", false}}));
    api.script("ticket.git-delivery.claim-next",
               fakes::WorkflowScript::completed(base::json::toValue(rp::GitDeliveryClaimNextOutput{})));
    rp::DeliveryCleanupTask task{.cleanup_task_uuid = "task-1",
                                 .organization_uuid = "org-1",
                                 .delivery_uuid = "delivery-1",
                                 .owner = "published_ref",
                                 .target = wf::publishedTarget()};
    task.target->expected_oid = head;
    auto offered = base::json::toValue(task);
    offered.erase("state");
    plane.offer(offered);
    plane.leaseCleanupCredential(base::json::toValue(credential));
  }

  // The repository registered for delivery, with config added to its own
  // configuration.
  bool registerRepository(const std::vector<std::pair<std::string, std::string>>& config) {
    for (const auto& [key, value] : config) work.git({"config", key, value});
    auto added = testkit::runBinary({"runner", "repositories", "add", "repo-1", work.dir(), "--allowed-root",
                                     dir.join("repos"), "--delivery-binding-key", "key-1", "--delivery-remote",
                                     "origin"},
                                    {.env = {{"XDG_CONFIG_HOME", dir.join("config")}}});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    return added.exitCode == 0;
  }

  void start() {
    const std::map<std::string, std::optional<std::string>> env = {
        {"XDG_CONFIG_HOME", dir.join("config")},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"QUARNEL_CONFIG", std::nullopt},
        {"QUARNEL_API_KEY", "api-key-1"},
        {"QUARNEL_API_KEY_FILE", std::nullopt},
        {"QUARNEL_EXECUTOR_KEY", std::nullopt},
        {"QUARNEL_WORKFLOW_API_BASE_URL", api.url()},
        {"QUARNEL_RUNNER_RUNTIME_COMMAND", "/bin/true"},
        {"HTTPS_PROXY", proxy->url()},
        {"https_proxy", proxy->url()},
        {"NO_PROXY", "127.0.0.1"},
        {"no_proxy", "127.0.0.1"},
        {"HTTP_PROXY", std::nullopt},
        {"http_proxy", std::nullopt},
        {"SSL_CERT_FILE", authority.caPath()},
        {"SSL_CERT_DIR", std::nullopt},
    };
    serve = std::make_unique<testkit::BackgroundProcess>(
        std::vector<std::string>{testkit::binaryPath(), "runner", "serve", "--group", "group-1", "--allowed-root",
                                 dir.join("repos"), "--claim-interval", "50ms", "-v"},
        testkit::environmentWith(env), dir.join("serve.log"));
  }
  // Waits until the task was completed or failed, then stops the serve.
  bool finish() {
    const bool reported = api.waitForStarts("ticket.software-delivery.cleanup-complete", 1, 60s) ||
                          !plane.failures().empty();
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->wait(20s), 0) << log();
    return reported;
  }
  std::string log() const { return testkit::readFile(dir.join("serve.log")); }
  std::string publishedBranch() const {
    return testkit::runGitIn(published, {"for-each-ref", "--format=%(objectname)", "refs/heads/feature/one"});
  }
};

// The repository's configuration rewrites the provider's URL to a plain
// HTTP trap on loopback: the janitor's read-back and deletion still go to
// the provider's host alone, and the trap never sees the token.
TEST(RunnerServeCleanup, PublishedBranchIsDeletedAtTheProviderWhateverTheRepositoryConfigurationSays) {
  PublishedBranchCleanup run;
  ASSERT_EQ(run.publishedBranch(), run.head + "\n");
  ASSERT_TRUE(run.registerRepository({{"url." + run.trap.url("/") + ".insteadOf", "https://github.com/"},
                                      {"http.extraHeader", "X-Planted: 1"},
                                      {"credential.helper", "store --file=" + run.dir.join("stolen")}}));
  run.start();
  ASSERT_TRUE(run.finish()) << run.log();

  EXPECT_EQ(run.trap.requestCount(), 0u) << run.log();
  EXPECT_FALSE(carriesToken(run.trap.requests(), run.credential.token));
  EXPECT_FALSE(std::filesystem::exists(run.dir.join("stolen")));
  ASSERT_EQ(run.plane.failures().size(), 0u) << run.plane.failures().front().dump() << "\n" << run.log();
  const auto completions = run.plane.completions();
  ASSERT_EQ(completions.size(), 1u) << run.log();
  EXPECT_EQ(completions[0]["acknowledgement"]["outcome"], "deleted");
  EXPECT_EQ(run.publishedBranch(), "");

  // The token went to the provider's host, and only through the proxy to it.
  for (const auto& target : run.proxy->targets()) EXPECT_EQ(target, "github.com:443");
  EXPECT_TRUE(carriesToken(run.provider->requests(), run.credential.token));
  for (const auto& request : run.provider->requests()) EXPECT_FALSE(request.hasHeader("X-Planted"));
}

}  // namespace
