// `runner environment-builder` started as an operator starts it, with every
// service it reaches faked on loopback: it claims one environment build,
// fetches the exact commit through an egress proxy from a Git host that
// demands the leased credential, builds it twice with the buildctl stand-in,
// stores the evidence, publishes, verifies the image in a Pod of the
// Kubernetes fake found through the in-cluster variables and service-account
// files, reports the build ready, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "fakes/buildctl.h"
#include "fakes/connect_proxy.h"
#include "fakes/core_api.h"
#include "fakes/git_http.h"
#include "fakes/kubernetes_api.h"
#include "fakes/tls_storage.h"
#include "fakes/workflow_api.h"
#include "runnerprotocol/worker_fixtures.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/git_repo.h"
#include "testkit/test_authority.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using runnerprotocol::EnvironmentBuild;
using worker_fixtures::oci;

// The commit below, made with fixed dates so that the evidence is a golden
// file.
constexpr const char* kSourceOID = "f1fa3f037d6f0fc1ede981f943d75340386251a7";
constexpr const char* kServiceAccountDir = "/run/secrets/kubernetes.io/serviceaccount";
// The leased credential's token, as Git sends it in Basic authentication.
const std::string kGitToken = "ghs_" + std::string(36, 's');
constexpr const char* kGitAuthorization =
    "Basic eC1hY2Nlc3MtdG9rZW46Z2hzX3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";

std::string leaseEnd() { return base::formatRFC3339(base::now() + 10min); }

fakes::FakeState completed(base::json::Value data) { return {"completed", true, "success", std::move(data)}; }

// The control plane's side of one build: the first claim hands it out, the
// later ones find nothing, and each step answers with the whole build moved
// to the step's status.
void scriptOneBuild(fakes::FakeWorkflowAPI& api, EnvironmentBuild claimed) {
  struct Shared {
    std::mutex mu;
    EnvironmentBuild build;
    bool handedOut = false;
  };
  auto s = std::make_shared<Shared>();
  s->build = std::move(claimed);
  using Change = std::function<void(EnvironmentBuild&, const fakes::Json&)>;
  auto step = [s](Change change) {
    fakes::WorkflowScript script;
    script.respond = [s, change](const fakes::Json& in) {
      std::lock_guard lock(s->mu);
      change(s->build, in);
      return std::vector<fakes::FakeState>{completed(base::json::toValue(s->build))};
    };
    return script;
  };
  fakes::WorkflowScript claim;
  claim.respond = [s](const fakes::Json&) {
    std::lock_guard lock(s->mu);
    if (std::exchange(s->handedOut, true)) return std::vector<fakes::FakeState>{completed({{"claimable", false}})};
    return std::vector<fakes::FakeState>{completed(base::json::toValue(s->build))};
  };
  api.script("runner.environment-build.claim", claim);
  api.script("runner.environment-build.heartbeat", step([](EnvironmentBuild& b, const fakes::Json& in) {
               b.status = in.at("phase").get<std::string>();
               b.lease_expires_at = leaseEnd();
             }));
  api.script("runner.environment-build.publish", step([](EnvironmentBuild& b, const fakes::Json& in) {
               b.status = "verifying";
               b.lease_expires_at = leaseEnd();
               b.image_digest = in.at("first_image_digest").get<std::string>();
               b.runtime_manifest_digest = in.at("first_runtime_manifest_digest").get<std::string>();
               b.dependency_bundle_digest = in.at("first_dependency_bundle_digest").get<std::string>();
               b.dependency_lock_digest = in.at("first_dependency_lock_digest").get<std::string>();
             }));
  auto release = [](EnvironmentBuild& b, const std::string& status) {
    b.status = status;
    b.claimed_by_uuid.clear();
    b.lease_uuid.clear();
    b.lease_expires_at.clear();
  };
  api.script("runner.environment-build.verify",
             step([release](EnvironmentBuild& b, const fakes::Json&) { release(b, "ready"); }));
  api.script("runner.environment-build.fail", step([release](EnvironmentBuild& b, const fakes::Json& in) {
               release(b, in.value("blocked", false) ? "blocked" : "failed");
             }));
  api.script(
      "github.git.repository-credential-lease",
      fakes::WorkflowScript::completed(base::json::toValue(worker_fixtures::buildRepositoryCredential(base::now()))));
  api.setMe({{"principal_type", "agent"}, {"agent_uuid", "builder-1"}, {"organization_uuid", "org-1"}});
}

struct WholeBuild {
  testkit::TempDir dir;
  testkit::TestAuthority authority{{"github.com"}};
  std::unique_ptr<fakes::GitHttpServer> git;
  std::unique_ptr<fakes::ConnectProxy> proxy;
  fakes::FakeWorkflowAPI api;
  fakes::HttpServer core;
  std::unique_ptr<fakes::TlsStorage> storage;
  std::unique_ptr<fakes::FakeBuildctl> buildctl;
  std::unique_ptr<fakes::FakeKubernetes> kube;
  std::unique_ptr<testkit::BackgroundProcess> builder;

  WholeBuild() {
    for (const char* sub : {"bin", "kube", "serviceaccount", "git"}) {
      std::filesystem::create_directories(dir.join(sub));
    }
    makeRemote();
    git = std::make_unique<fakes::GitHttpServer>(dir.join("git"),
                                                 fakes::GitHttpOptions{.user = "x-access-token",
                                                                       .token = kGitToken,
                                                                       .certificatePath = authority.certificatePath(),
                                                                       .keyPath = authority.keyPath()});
    proxy = std::make_unique<fakes::ConnectProxy>(git->port());

    EnvironmentBuild build = worker_fixtures::claimedBuild(base::now());
    build.source_oid = kSourceOID;
    build.repository_profile_source_digest = std::string(worker_fixtures::kSourceDigest);
    scriptOneBuild(api, build);

    storage = std::make_unique<fakes::TlsStorage>();
    fakes::serveEnvironmentEvidence(core, *storage);
    buildctl = std::make_unique<fakes::FakeBuildctl>(testkit::real(dir.join("bin")));
    kube = std::make_unique<fakes::FakeKubernetes>(testkit::real(dir.join("kube")));
    kube->setPodPhases({"Running", "Succeeded"});
    kube->setImageIDs({"registry.example.com/environments/runner@" + oci('a')});
    // Only what the cluster mounts into the builder's Pod.
    std::filesystem::copy_file(kube->caPath(), dir.join("serviceaccount/ca.crt"));
    std::filesystem::copy_file(kube->tokenPath(), dir.join("serviceaccount/token"));
  }

  // acme/widgets as the Git host serves it: one commit with fixed dates.
  void makeRemote() const {
    testkit::GitRepo work(dir.join("work-repo"));
    testkit::writeFile(dir.join("work-repo/pyproject.toml"), "[project]\nname = \"widgets\"\n");
    testkit::writeFile(dir.join("work-repo/uv.lock"), "version = 1\n");
    testkit::writeFile(dir.join("work-repo/talvendo.runner.json"), std::string(worker_fixtures::kSource));
    work.git({"add", "-A"});
    const std::string tree(base::trimSpace(work.git({"write-tree"})));
    testkit::writeFile(dir.join("commit.txt"), "tree " + tree +
                                                   "\nauthor Test <test@example.invalid> 1767225600 +0000"
                                                   "\ncommitter Test <test@example.invalid> 1767225600 +0000"
                                                   "\n\nwidgets\n");
    const std::string oid(base::trimSpace(work.git({"hash-object", "-t", "commit", "-w", dir.join("commit.txt")})));
    EXPECT_EQ(oid, kSourceOID);
    work.git({"update-ref", "refs/heads/main", oid});
    testkit::runGitIn(dir.str(),
                      {"clone", "--bare", "--quiet", dir.join("work-repo"), dir.join("git/acme/widgets.git")});
  }

  std::string workRoot() const { return testkit::real(dir.str()) + "/work"; }

  std::string writeConfig() const {
    const auto c = base::json::Value{{"schema", "talvendo.environment-builder-config-v1"},
                                     {"buildctl_path", buildctl->path()},
                                     {"buildkit_address", "unix:///run/buildkit/buildkitd.sock"},
                                     {"verification_namespace", "environment-verify"},
                                     {"registry_secret", "registry-pull"},
                                     {"output_repository", "registry.example.com/environments/runner"},
                                     {"private_work_root", workRoot()},
                                     {"base_image_digest", oci('4')},
                                     {"base_runtime_manifest_digest", oci('5')},
                                     {"agent_runner_digest", oci('6')},
                                     {"base_images", {{oci('4'), "registry.example.com/base@" + oci('4')}}},
                                     {"node_toolchain_images", {{"22", "docker.io/library/node@" + oci('e')}}},
                                     {"pnpm_specs", {{"9", "pnpm@9+sha512.x"}}},
                                     {"python_toolchain_images", {{"3.12", "docker.io/library/python@" + oci('7')}}}};
    const std::string path = testkit::real(dir.str()) + "/builder.json";
    testkit::writeFile(path, c.dump());
    return path;
  }

  // Starts the builder with every service's address; extraEnv changes the
  // environment.
  void start(const std::map<std::string, std::optional<std::string>>& extraEnv = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"XDG_CONFIG_HOME", dir.join("config")},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"QUARNEL_CONFIG", std::nullopt},
        {"QUARNEL_API_KEY", "api-key-1"},
        {"QUARNEL_API_KEY_FILE", std::nullopt},
        {"QUARNEL_WORKFLOW_API_BASE_URL", api.url()},
        {"QUARNEL_API_BASE_URL", core.url()},
        {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
        {"KUBERNETES_SERVICE_PORT_HTTPS", std::to_string(kube->port())},
        {"KUBERNETES_SERVICE_PORT", std::nullopt},
        {"HTTPS_PROXY", proxy->url()},
        {"https_proxy", proxy->url()},
        {"NO_PROXY", "127.0.0.1"},
        {"no_proxy", "127.0.0.1"},
        {"HTTP_PROXY", std::nullopt},
        {"http_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},
        {"GIT_SSL_CAINFO", authority.caPath()},
        {"GIT_SSL_CAPATH", std::nullopt},
        {"SSL_CERT_FILE", storage->caPath()},
        {"SSL_CERT_DIR", std::nullopt},
    };
    for (const auto& [k, v] : extraEnv) env[k] = v;
    // The service-account files where the cluster mounts them, in a mount
    // namespace of the builder's own.
    std::vector<std::string> argv;
    argv.insert(argv.end(), {MUST(base::lookPath("bwrap")), "--dev-bind", "/", "/", "--tmpfs", "/run", "--ro-bind",
                             dir.join("serviceaccount"), kServiceAccountDir, "--die-with-parent"});
    argv.insert(argv.end(), {testkit::binaryPath(), "runner", "environment-builder", "-v", "--group", "group-1",
                             "--lease-seconds", "600", "--claim-interval", "1s", "--config", writeConfig()});
    builder =
        std::make_unique<testkit::BackgroundProcess>(argv, testkit::environmentWith(env), dir.join("builder.log"));
  }

  // bwrap does not pass signals on; the builder is its one child.
  void signalBuilder(int sig) const {
    const std::string pid = std::to_string(builder->pid());
    pid_t child = 0;
    std::ifstream("/proc/" + pid + "/task/" + pid + "/children") >> child;
    ASSERT_GT(child, 0);
    ::kill(child, sig);
  }

  std::string log() const { return testkit::readFile(dir.join("builder.log")); }

  // The control plane's steps in order: the workflow type's last word, and a
  // heartbeat's phase.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& s : api.starts()) {
      std::string step = s.workflowType.substr(s.workflowType.rfind('.') + 1);
      if (step == "heartbeat") step += " " + s.initialData.value("phase", "");
      out.push_back(step);
    }
    return out;
  }
};

TEST(RunnerEnvironmentBuilderBuild, BuildsOneEnvironmentAgainstEveryServiceThenStopsOnSIGTERM) {
  WholeBuild run;
  run.start();
  // The claim after the build comes once the build's files are gone.
  ASSERT_TRUE(run.api.waitForStarts("runner.environment-build.claim", 2, 120s)) << run.log();
  run.signalBuilder(SIGTERM);
  EXPECT_EQ(run.builder->wait(30s), 0) << run.log();

  const auto steps = run.steps();
  ASSERT_GE(steps.size(), 9u) << run.log();
  EXPECT_EQ(
      std::vector<std::string>(steps.begin(), steps.begin() + 9),
      (std::vector<std::string>{"claim", "heartbeat preparing", "repository-credential-lease", "heartbeat publishing",
                                "publish", "heartbeat verifying", "heartbeat verifying", "verify", "claim"}))
      << run.log();
  const auto claim = run.api.starts("runner.environment-build.claim").at(0);
  EXPECT_EQ(claim.bearerToken, "api-key-1");
  EXPECT_EQ(claim.initialData.dump(),
            R"({"builder_uuid":"builder-1","lease_seconds":600,"runner_group_uuid":"group-1"})");

  // The exact commit came from the Git host behind the proxy, with the leased
  // credential; nothing of it is left behind.
  const auto targets = run.proxy->targets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) EXPECT_EQ(t, "github.com:443");
  const auto gitRequests = run.git->requests();
  ASSERT_FALSE(gitRequests.empty());
  EXPECT_EQ(gitRequests.back().path, "/acme/widgets.git/git-upload-pack");
  EXPECT_EQ(gitRequests.back().header("Authorization"), kGitAuthorization);
  // Each of the two runs builds the image, then exports its evidence, from
  // the fetched source.
  std::vector<std::string> outputs;
  for (const auto& args : run.buildctl->invocations()) {
    const auto output = std::find(args.begin(), args.end(), "--output");
    outputs.push_back(output == args.end() || output + 1 == args.end() ? "" : (output + 1)->substr(0, 10));
    EXPECT_NE(std::find(args.begin(), args.end(), "repository=" + run.workRoot() + "/source/build-1/blease-1"),
              args.end());
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"type=image", "type=local", "type=image", "type=local"}));
  EXPECT_FALSE(std::filesystem::exists(run.workRoot() + "/source/build-1"));
  EXPECT_FALSE(std::filesystem::exists(run.workRoot() + "/build-1"));

  // The evidence went to storage without the API token, and the publication
  // names it.
  const auto objects = run.storage->objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].target, "/evidence/object-1");
  EXPECT_EQ(objects[0].body, testkit::readFile(std::string(QS_TEST_DATA_DIR) + "/environment_build_evidence.json"));
  for (const auto& [name, value] : objects[0].headers) EXPECT_NE(name, "Authorization");
  for (const auto& r : run.core.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer api-key-1") << r.path;
  const auto published = run.api.starts("runner.environment-build.publish").at(0).initialData;
  EXPECT_EQ(published["evidence_storage_object_uuid"], "object-1");
  EXPECT_EQ(published["evidence_object_sha256"], "7e079ad83c4646f8a74dfd07e4e0ade434290f315772e8fe09f7d1990f663e74");

  // Verification ran in the cluster with the mounted service-account token,
  // and removed what it created.
  const std::string policy =
      "/apis/networking.k8s.io/v1/namespaces/environment-verify/networkpolicies/"
      "environment-verify-94c341a222a3c905-deny-egress";
  const std::string pod = "/api/v1/namespaces/environment-verify/pods/environment-verify-94c341a222a3c905";
  const std::string apply = "?fieldManager=talvendo-environment-builder&force=true";
  std::vector<std::string> kubeRequests;
  for (const auto& r : run.kube->requests()) {
    kubeRequests.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.authorization, "Bearer " + run.kube->token()) << r.target;
  }
  EXPECT_EQ(kubeRequests, (std::vector<std::string>{"PATCH " + policy + apply, "GET " + policy, "PATCH " + pod + apply,
                                                    "GET " + pod, "GET " + pod, "GET " + pod + "/log?container=verify",
                                                    "DELETE " + pod, "DELETE " + policy}));
  const auto verified = run.api.starts("runner.environment-build.verify").at(0).initialData;
  EXPECT_EQ(verified["observed_image_digest"], oci('a'));
  EXPECT_EQ(verified["probe_passed"], true);
  EXPECT_EQ(verified["verification_digest"].get<std::string>().size(), 64u);

  const std::string log = run.log();
  EXPECT_NE(log.find("trusted environment builder serving group group-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
  EXPECT_EQ(log.find(kGitToken), std::string::npos) << log;
  EXPECT_EQ(log.find("api-key-1"), std::string::npos) << log;
}

// A stop while a build runs is no verdict on the build: it is reported as a
// retryable failure (never blocked), its files and verification objects are
// removed, and the builder exits 0.
TEST(RunnerEnvironmentBuilderBuild, ASIGTERMDuringABuildReportsItRetryableAndExitsZero) {
  const struct {
    std::string name;
    std::function<void(WholeBuild&)> arrange;
    std::function<bool(const WholeBuild&)> running;  // the step to stop in has started
    std::string lastStep;
  } cases[] = {
      {"evidence export", [](WholeBuild& r) { r.buildctl->stallInvocation(2, 120); },
       [](const WholeBuild& r) { return r.buildctl->invocations().size() == 2; }, "repository-credential-lease"},
      {"verification Pod pending", [](WholeBuild& r) { r.kube->setPodPhases({}); },
       [](const WholeBuild& r) { return r.kube->requests().size() >= 4; }, "heartbeat verifying"},
  };
  for (const auto& c : cases) {
    WholeBuild run;
    c.arrange(run);
    run.start();
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!c.running(run) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.running(run)) << c.name << "\n" << run.log();
    run.signalBuilder(SIGTERM);
    EXPECT_EQ(run.builder->wait(60s), 0) << c.name << "\n" << run.log();

    const auto steps = run.steps();
    ASSERT_GE(steps.size(), 2u) << c.name;
    EXPECT_EQ(steps[steps.size() - 2], c.lastStep) << c.name;
    EXPECT_EQ(steps.back(), "fail") << c.name;
    EXPECT_EQ(run.api.starts("runner.environment-build.fail").at(0).initialData.dump(),
              R"({"builder_uuid":"builder-1","environment_build_uuid":"build-1","failure_code":"internal_error",)"
              R"("failure_reason":"Trusted environment builder failed internally","lease_uuid":"blease-1",)"
              R"("retryable":true})")
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(run.workRoot() + "/source/build-1")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(run.workRoot() + "/build-1")) << c.name;
    const auto kube = run.kube->requests();
    if (!kube.empty()) {
      ASSERT_GE(kube.size(), 2u) << c.name;
      EXPECT_EQ(kube[kube.size() - 2].method + " " + kube[kube.size() - 1].method, "DELETE DELETE") << c.name;
    }
    EXPECT_EQ(run.log().find("Error:"), std::string::npos) << c.name << "\n" << run.log();
  }
}

TEST(RunnerEnvironmentBuilderBuild, AnUnusableCoreAPIAddressIsAConfigurationError) {
  WholeBuild run;
  run.start({{"QUARNEL_API_BASE_URL", "core.example.com/api"}});
  EXPECT_EQ(run.builder->wait(30s), 10) << run.log();
  EXPECT_NE(run.log().find("Error: environment evidence core API URL is invalid"), std::string::npos) << run.log();
  EXPECT_TRUE(run.api.starts("runner.environment-build.claim").empty());
}

}  // namespace
