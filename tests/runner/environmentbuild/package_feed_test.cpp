#include "runner/environmentbuild/package_feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/tls_server.h"
#include "registrysession/fixture.h"
#include "runner/diagnostics.h"
#include "runner/environmentbuild/builder_fixture.h"
#include "testkit/testkit.h"

namespace runner::environmentbuild {
namespace {

namespace fs = std::filesystem;
using testing::codeOf;
using ScriptedTokens = testing::ScriptedFeedTokens;

const std::string kLibWheel = "internal_lib.core-1.0-py3-none-any.whl";
const std::string kToolWheel = "tool-2.0+local-py3-none-any.whl";
// sha256sum of "lib wheel bytes".
const std::string kLibDigest = "67e556b12300d7719c353063d383d50db38824b1b390cd529efa26e0f742f3c9";

std::string localPackage(const std::string& name, const std::vector<std::string>& entries) {
  std::string lock = "[[package]]\nname = \"" + name + "\"\nversion = \"1.0\"\nsource = { registry = \"wheels\" }\nwheels = [\n";
  for (const auto& e : entries) lock += "    { " + e + " },\n";
  return lock + "]\n";
}

// A source tree, a loopback HTTPS blob feed below /feed and a scripted token
// source; the provisioner trusts only the feed's test authority.
class PackageFeed : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(source());
    fs::create_directories(outside());
  }

  std::string source() const { return testkit::real(dir_.str()) + "/source"; }
  std::string outside() const { return testkit::real(dir_.str()) + "/outside"; }
  std::string wheels() const { return source() + "/wheels"; }
  void writeLock(const std::string& text) { testkit::writeFile(source() + "/uv.lock", text); }

  void serve(const std::string& project, const std::string& file, fakes::Reply reply) {
    std::lock_guard lock(mu_);
    replies_["/feed/" + project + "/" + file] = std::move(reply);
  }

  std::shared_ptr<AzureFeedPackageProvisioner> provisioner() {
    base::http::Options options;
    options.caFile = authority_.caPath();
    options.proxy = base::http::Proxy::None;
    auto made = NewAzureFeedPackageProvisioner(feed_.origin() + "/feed/", tokens_, base::http::Client(options));
    EXPECT_TRUE(made) << made.error().text();
    return *made;
  }

  // Every entry below the wheels directory: name, mode and content.
  std::vector<std::string> wheelFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(wheels())) return out;
    for (const auto& e : fs::directory_iterator(wheels())) {
      const std::string path = e.path().string();
      out.push_back(e.path().filename().string() + " " + std::to_string(testkit::fileMode(path)) + " " +
                    (e.is_regular_file() ? testkit::readFile(path) : "?"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool hasPartialTemporaryWheel() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(wheels(), ec)) {
      if (!e.path().filename().string().starts_with(".wheel-")) continue;
      const auto size = e.file_size(ec);
      if (!ec && size > 0) return true;
    }
    return false;
  }

  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    for (const auto& r : feed_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  testkit::TempDir dir_;
  testkit::TestAuthority authority_;
  std::mutex mu_;
  std::map<std::string, fakes::Reply> replies_;
  fakes::TlsServer feed_{authority_, [this](const fakes::RecordedRequest& r) {
                           std::lock_guard lock(mu_);
                           auto it = replies_.find(r.path);
                           return it == replies_.end() ? fakes::Reply{.status = 404, .body = "BlobNotFound"}
                                                       : it->second;
                         }};
  std::shared_ptr<ScriptedTokens> tokens_ = std::make_shared<ScriptedTokens>();
};

// The cause directly below the coded error.
std::string causeOf(const base::Error& err) {
  const base::Error* e = &err;
  while (e->payload<DiagnosticError>() == nullptr && !e->causes().empty()) e = &e->causes().front();
  return e->causes().empty() ? "" : e->causes().front().text();
}

TEST(NewAzureFeedPackageProvisioner, RequiresAnAbsoluteHTTPSURLAndKeepsOneTrailingSlashOff) {
  auto tokens = std::make_shared<ScriptedTokens>();
  const struct {
    std::string url;
    bool withTokens;
    std::string want;  // the base, or the error
  } cases[] = {
      {"  https://feed.example.com/simple/  ", true, "https://feed.example.com/simple"},
      {"HTTPS://feed.example.com/simple//", true, "HTTPS://feed.example.com/simple/"},
      {"https://user@feed.example.com:8443", true, "https://user@feed.example.com:8443"},
      {"https://[::1]:8443/feed/", true, "https://[::1]:8443/feed"},
      {"https://feed.example.com/internal%20wheels/", true, "https://feed.example.com/internal%20wheels"},
      {" ", true, "package feed URL and token source are required"},
      {"https://feed.example.com", false, "package feed URL and token source are required"},
      {"http://feed.example.com/simple", true, "package feed URL must be an absolute https URL"},
      {"https:///simple", true, "package feed URL must be an absolute https URL"},
      {"https://:443/simple", true, "package feed URL must be an absolute https URL"},
      {"feed.example.com/simple", true, "package feed URL must be an absolute https URL"},
      {"https://feed example.com", true, "package feed URL must be an absolute https URL"},
      {"https://feed.example.com:https/simple", true, "package feed URL must be an absolute https URL"},
      {"https://[::1]x/simple", true, "package feed URL must be an absolute https URL"},
      {"https://feed.example.com/simple%zz", true, "package feed URL must be an absolute https URL"},
      {"https://feed|blob.example.com/simple", true, "package feed URL must be an absolute https URL"},
      {"https://us{er@feed.example.com/simple", true, "package feed URL must be an absolute https URL"},
  };
  for (const auto& c : cases) {
    auto made = NewAzureFeedPackageProvisioner(c.url, c.withTokens ? tokens : nullptr);
    EXPECT_EQ(made ? (*made)->feedBaseURL() : made.error().text(), c.want) << c.url;
  }
}

TEST_F(PackageFeed, WithoutALockNothingIsCreatedOrAsked) {
  ASSERT_TRUE(provisioner()->ProvisionPackages(testkit::ctx(), source()));
  EXPECT_TRUE(fs::is_empty(source()));
  fs::remove(source());
  auto done = provisioner()->ProvisionPackages(testkit::ctx(), source());
  EXPECT_TRUE(done) << causeOf(done.error());
  EXPECT_FALSE(fs::exists(source()));
  EXPECT_TRUE(tokens_->scopes.empty());
}

TEST_F(PackageFeed, ALockWithoutPrivateWheelsMakesAnEmptyPrivateDirectoryAndAsksNoToken) {
  writeLock("version = 1\n[[package]]\nname = \"requests\"\nsource = { registry = \"https://pypi.org/simple\" }\n");
  ASSERT_TRUE(provisioner()->ProvisionPackages(testkit::ctx(), source()));
  EXPECT_TRUE(fs::is_directory(wheels()));
  EXPECT_EQ(testkit::fileMode(wheels()), 0700);
  EXPECT_TRUE(fs::is_empty(wheels()));
  EXPECT_TRUE(tokens_->scopes.empty());
  EXPECT_TRUE(feed_.requests().empty());
}

TEST_F(PackageFeed, FetchesEachLockedWheelOnceWithOneStorageTokenAsReadOnlyFiles) {
  writeLock(localPackage("Internal_Lib.Core", {"path = \"" + kLibWheel + "\", hash = \"sha256:" + kLibDigest + "\""}) +
            localPackage("tool", {"path = \"" + kToolWheel + "\"", "path = \"" + kToolWheel + "\""}));
  serve("internal-lib-core", kLibWheel, {.body = "lib wheel bytes"});
  serve("tool", "tool-2.0+local-py3-none-any.whl", {.body = "tool wheel bytes", .chunked = true});
  auto done = provisioner()->ProvisionPackages(testkit::ctx(), source());
  ASSERT_TRUE(done) << done.error().text() << " / " << causeOf(done.error());
  EXPECT_EQ(tokens_->scopes, std::vector<std::string>{"https://storage.azure.com/.default"});
  EXPECT_EQ(requested(), (std::vector<std::string>{"GET /feed/internal-lib-core/" + kLibWheel,
                                                   "GET /feed/tool/tool-2.0+local-py3-none-any.whl"}));
  for (const auto& r : feed_.requests()) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + testing::kFeedToken);
    EXPECT_EQ(r.header("x-ms-version"), "2021-08-06");
  }
  EXPECT_EQ(wheelFiles(), (std::vector<std::string>{kLibWheel + " 256 lib wheel bytes",
                                                    kToolWheel + " 256 tool wheel bytes"}));
  EXPECT_EQ(testkit::fileMode(wheels()), 0700);
}

TEST_F(PackageFeed, EachFailureIsOneCodedErrorAndLeavesNoPartialOrTemporaryWheel) {
  const std::string first = localPackage("first", {"path = \"first-1.0-py3-none-any.whl\""});
  const std::string lib = localPackage("lib", {"path = \"lib-1.0-py3-none-any.whl\", hash = \"sha256:" + kLibDigest + "\""});
  const struct {
    std::string name;
    std::string lock;
    fakes::Reply reply;  // for lib
    std::string tokenError;
    std::string want;
    std::string cause;
    std::vector<std::string> files;
  } cases[] = {
      {"not found", first + lib, {.status = 404, .body = "BlobNotFound"}, "",
       "package_authority_unavailable: private wheel could not be read from the feed",
       "feed answered 404 for lib-1.0-py3-none-any.whl",
       {"first-1.0-py3-none-any.whl 256 first"}},
      {"redirect is not followed", first + lib, fakes::Reply::redirect(302, "https://elsewhere.example/x"), "",
       "package_authority_unavailable: private wheel could not be read from the feed",
       "feed answered 302 for lib-1.0-py3-none-any.whl",
       {"first-1.0-py3-none-any.whl 256 first"}},
      {"bytes other than the lock pins", first + lib, {.body = "tampered wheel"}, "",
       "package_authority_unavailable: private wheel does not match the lock",
       "lib-1.0-py3-none-any.whl has sha256 "
       "3567ed4351c8c2b6ddc7d4a69622e8e1c08bfe9ae0eb5cb0e13933bf202ce938, the lock pins " + kLibDigest,
       {"first-1.0-py3-none-any.whl 256 first"}},
      {"token refused", first + lib, {.body = "lib wheel bytes"}, "AADSTS700016: application not found",
       "package_authority_unavailable: private package feed authority could not be obtained",
       "AADSTS700016: application not found", {}},
      {"unusable entry", first + localPackage("x", {"path = \"sub/x.whl\""}), {}, "",
       "package_authority_unavailable: repository lock file declares an unusable private wheel",
       "lock entry \"sub/x.whl\" is not a plain wheel filename", {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(source());
    fs::create_directories(source());
    writeLock(c.lock);
    serve("first", "first-1.0-py3-none-any.whl", {.body = "first"});
    serve("lib", "lib-1.0-py3-none-any.whl", c.reply);
    tokens_->error = c.tokenError;
    auto done = provisioner()->ProvisionPackages(testkit::ctx(), source());
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(codeOf(done.error()), c.want) << c.name;
    EXPECT_EQ(causeOf(done.error()), c.cause) << c.name;
    EXPECT_EQ(wheelFiles(), c.files) << c.name;
  }
}

TEST_F(PackageFeed, NoLinkOrFileOfTheSourceTreeIsReadWrittenThroughOrKept) {
  testkit::writeFile(outside() + "/uv.lock", localPackage("lib", {"path = \"lib-1.0-py3-none-any.whl\""}));
  testkit::writeFile(outside() + "/lib-1.0-py3-none-any.whl", "kept");
  serve("lib", "lib-1.0-py3-none-any.whl", {.body = "fetched"});
  const std::string lock = localPackage("lib", {"path = \"lib-1.0-py3-none-any.whl\""});
  const struct {
    std::string name;
    std::function<void()> plant;
    std::string want;
    std::string cause;
  } cases[] = {
      {"a committed wheels link", [&] { fs::create_directory_symlink(outside(), wheels()); },
       "package_authority_unavailable: private wheel directory could not be created",
       wheels() + " is not a directory of the source tree"},
      {"a committed wheels file", [&] { testkit::writeFile(wheels(), "x"); },
       "package_authority_unavailable: private wheel directory could not be created",
       wheels() + " is not a directory of the source tree"},
      {"a linked lock",
       [&] {
         fs::remove(source() + "/uv.lock");
         fs::create_symlink(outside() + "/uv.lock", source() + "/uv.lock");
       },
       "package_authority_unavailable: repository lock file could not be read",
       source() + "/uv.lock is a symbolic link"},
      {"a committed link where the wheel goes",
       [&] {
         fs::create_directory(wheels());
         fs::create_symlink(outside() + "/lib-1.0-py3-none-any.whl", wheels() + "/lib-1.0-py3-none-any.whl");
       },
       "", ""},
      {"a committed wheel of the lock's name",
       [&] {
         fs::create_directory(wheels());
         testkit::writeFile(wheels() + "/lib-1.0-py3-none-any.whl", "committed");
       },
       "", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(source());
    fs::create_directories(source());
    writeLock(lock);
    c.plant();
    auto done = provisioner()->ProvisionPackages(testkit::ctx(), source());
    EXPECT_EQ(done ? "" : codeOf(done.error()), c.want) << c.name;
    EXPECT_EQ(done ? "" : causeOf(done.error()), c.cause) << c.name;
    EXPECT_EQ(testkit::snapshotTree(outside()),
              (std::vector<std::string>{outside() + "/lib-1.0-py3-none-any.whl 33188 kept",
                                        outside() + "/uv.lock 33188 " + lock}))
        << c.name;
    // What the source held under the wheel's name was replaced, never written through.
    if (done) {
      EXPECT_EQ(wheelFiles(), std::vector<std::string>{"lib-1.0-py3-none-any.whl 256 fetched"}) << c.name;
    }
  }
}

TEST_F(PackageFeed, ALockIsReadUpToEightMebibytesAndALongerOneIsRefused) {
  const std::string lock = localPackage("lib", {"path = \"lib-1.0-py3-none-any.whl\""});
  serve("lib", "lib-1.0-py3-none-any.whl", {.body = "fetched"});
  const std::string padded = lock + "#" + std::string(kMaxLockBytes - lock.size() - 2, 'x') + "\n";
  ASSERT_EQ(padded.size(), 8388608u);
  writeLock(padded);
  auto done = provisioner()->ProvisionPackages(testkit::ctx(), source());
  ASSERT_TRUE(done) << causeOf(done.error());
  EXPECT_EQ(wheelFiles(), std::vector<std::string>{"lib-1.0-py3-none-any.whl 256 fetched"});

  fs::remove_all(wheels());
  writeLock(padded + "#");
  done = provisioner()->ProvisionPackages(testkit::ctx(), source());
  ASSERT_FALSE(done);
  EXPECT_EQ(codeOf(done.error()), "package_authority_unavailable: repository lock file could not be read");
  EXPECT_EQ(causeOf(done.error()), "read " + source() + "/uv.lock: file larger than 8388608 bytes");
  EXPECT_FALSE(fs::exists(wheels()));
}

TEST_F(PackageFeed, AWheelOverTheBoundLeavesNoFileBehind) {
  writeLock(localPackage("first", {"path = \"first-1.0-py3-none-any.whl\""}) +
            localPackage("big", {"path = \"big-1.0-py3-none-any.whl\""}));
  serve("first", "first-1.0-py3-none-any.whl", {.body = "first"});
  serve("big", "big-1.0-py3-none-any.whl", {.body = std::string(268435457, 'w')});
  auto done = provisioner()->ProvisionPackages(testkit::ctx(), source());
  ASSERT_FALSE(done);
  EXPECT_EQ(codeOf(done.error()), "package_authority_unavailable: private wheel exceeds the permitted size");
  EXPECT_EQ(causeOf(done.error()), "big-1.0-py3-none-any.whl exceeded 268435456 bytes");
  EXPECT_EQ(wheelFiles(), std::vector<std::string>{"first-1.0-py3-none-any.whl 256 first"});
}

// A transfer ended before the answer came finds the feed unreachable; one
// ended after body bytes came is a failed copy. Neither leaves a file.
TEST_F(PackageFeed, ATransferEndedMidwayLeavesNoTemporaryFile) {
  const struct {
    std::string name;
    fakes::Stall stall;
    std::string want;
  } cases[] = {
      {"before the answer", fakes::Stall::BeforeHeaders,
       "package_authority_unavailable: private package feed is unreachable"},
      {"inside the body", fakes::Stall::InBody, "package_authority_unavailable: private wheel could not be stored"},
  };
  writeLock(localPackage("lib", {"path = \"lib-1.0-py3-none-any.whl\""}));
  for (const auto& c : cases) {
    serve("lib", "lib-1.0-py3-none-any.whl", {.body = "partial", .stall = c.stall});
    const auto ctx = base::Context::withCancel(base::Context::background());
    std::atomic<bool> ended = false;
    // Cancels once the stall is reached: at once before the answer, and
    // once the first bytes lie in a temporary wheel inside the body.
    std::thread canceller([&] {
      while (!ended && feed_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      while (!ended && c.stall == fakes::Stall::InBody && !hasPartialTemporaryWheel()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ctx.cancel();
    });
    auto done = provisioner()->ProvisionPackages(ctx, source());
    ended = true;
    canceller.join();
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(codeOf(done.error()), c.want) << c.name;
    EXPECT_TRUE(base::is(done.error(), base::canceled())) << c.name;
    EXPECT_EQ(wheelFiles(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(PackageFeed, AClosedFeedIsUnreachable) {
  writeLock(localPackage("lib", {"path = \"lib-1.0-py3-none-any.whl\""}));
  auto made = NewAzureFeedPackageProvisioner("https://127.0.0.1:9/feed", tokens_);
  ASSERT_TRUE(made);
  auto done = (*made)->ProvisionPackages(testkit::ctx(), source());
  ASSERT_FALSE(done);
  EXPECT_EQ(codeOf(done.error()), "package_authority_unavailable: private package feed is unreachable");
  EXPECT_EQ(wheelFiles(), std::vector<std::string>{});
}

// The workload identity is read when a build first needs a token; a broken
// pod fails that build and the next build reads it again.
TEST_F(PackageFeed, TheLazyWorkloadIdentityIsBuiltOnFirstUseAndRetriedAfterAFailure) {
  registrysession::test::PodFixture pod;
  pod.env["AZURE_CLIENT_ID"] = "not-a-uuid";
  writeLock(localPackage("lib", {"path = \"lib-1.0-py3-none-any.whl\""}));
  serve("lib", "lib-1.0-py3-none-any.whl", {.body = "fetched"});
  base::http::Options options;
  options.caFile = authority_.caPath();
  options.proxy = base::http::Proxy::None;
  auto identity = std::make_shared<LazyWorkloadIdentity>(pod.platform);
  auto feed = MUST(NewAzureFeedPackageProvisioner(feed_.origin() + "/feed", identity, base::http::Client(options)));
  {
    auto env = pod.apply();
    auto done = feed->ProvisionPackages(testkit::ctx(), source());
    ASSERT_FALSE(done);
    EXPECT_EQ(codeOf(done.error()),
              "package_authority_unavailable: private package feed authority could not be obtained");
    EXPECT_EQ(causeOf(done.error()), "registry session configuration invalid: Azure workload identity is invalid");
    EXPECT_TRUE(pod.server.requests().empty());
    EXPECT_TRUE(feed_.requests().empty());
  }
  pod.env["AZURE_CLIENT_ID"] = registrysession::test::kClientID;
  auto env = pod.apply();
  auto done = feed->ProvisionPackages(testkit::ctx(), source());
  ASSERT_TRUE(done) << causeOf(done.error());
  ASSERT_EQ(pod.sent(), std::vector<std::string>{"POST " + registrysession::test::kAuthorityPath});
  EXPECT_NE(pod.server.requests()[0].body.find("&scope=https%3A%2F%2Fstorage.azure.com%2F.default"), std::string::npos)
      << pod.server.requests()[0].body;
  ASSERT_EQ(feed_.requests().size(), 1u);
  EXPECT_EQ(feed_.requests()[0].header("Authorization"), std::string("Bearer ") + registrysession::test::kAccessToken);
  EXPECT_EQ(wheelFiles(), std::vector<std::string>{"lib-1.0-py3-none-any.whl 256 fetched"});
}

}  // namespace
}  // namespace runner::environmentbuild
