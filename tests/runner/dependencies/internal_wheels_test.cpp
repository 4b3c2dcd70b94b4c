/*
 * Checks how wheels pinned to the "wheels" registry are read out of uv.lock text and then
 * downloaded into the worktree's wheels directory. The lock tests hand generated text straight to
 * the parser. The others use a fixture holding a git worktree, a feed served over TLS and a
 * metadata endpoint: a test writes the lock, registers replies, calls materialise, then inspects
 * the files on disk and the requests the fakes recorded. The resulting number counts wheels
 * downloaded, not wheels pinned, so a run with nothing to fetch succeeds with 0.
 */
#include "runner/dependencies/internal_wheels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "fakes/http_server.h"
#include "fakes/tls_server.h"
#include "testkit/git_repo.h"
#include "testkit/scoped_env.h"
#include "testkit/table.h"
#include "testkit/test_authority.h"
#include "testkit/testkit.h"

namespace runner::dependencies {
namespace {

namespace fs = std::filesystem;
using testkit::errorText;

// The path is pasted between quotes without escaping, so a caller can close the quote itself and
// append a hash key; the last quote then comes from here. Text in extra lands between the source
// and wheels keys and has to bring its own newline.
std::string wheelBlock(const std::string& name, const std::string& path, const std::string& extra = "") {
  return "[[package]]\nname = \"" + name + "\"\nversion = \"1.0\"\nsource = { registry = \"wheels\" }\n" + extra +
         "wheels = [\n    { path = \"" + path + "\" },\n]\n\n";
}

// The index in each name and filename keeps the blocks distinct. Identical blocks collapse into
// one wheel, so they would never reach the limit of 64.
std::string manyWheels(int count) {
  std::string lock;
  for (int i = 0; i < count; ++i) {
    lock += wheelBlock("pkg" + std::to_string(i), "pkg" + std::to_string(i) + "-1.0-py3-none-any.whl");
  }
  return lock;
}

TEST(InternalWheelsLockTest, ReadsOneWheelPerWheelsRegistryBlock) {
  const std::string hash(64, 'a');
  struct Case {
    std::string name;
    std::string lock;
    std::vector<std::string> want;  // "project file sha256"
    std::string error;
  };
  // A name counts only at the start of its line, so the indented case leaves a nameless block that
  // is dropped without an error. A nested table header does not end a block, and of two paths in
  // one block the first wins. The backslash case shows that the path is taken raw: the lock holds
  // two backslashes, and quoting doubles them to four in the error.
  const Case cases[] = {
      {"plain",
       "version = 1\n" + wheelBlock("Internal_Lib.Core", "internal_lib.core-1.0-py3-none-any.whl"),
       {"Internal_Lib.Core internal_lib.core-1.0-py3-none-any.whl "}},
      {"other registry",
       "[[package]]\nname = \"requests\"\nsource = { registry = \"https://pypi.org/simple\" }\n"
       "wheels = [\n    { path = \"requests-2.0-py3-none-any.whl\" },\n]\n",
       {}},
      {"indented name line",
       "[[package]]\n  name = \"x\"\nsource = { registry = \"wheels\" }\npath = \"x-1.whl\"\n",
       {}},
      {"table header between source and wheels",
       wheelBlock("x", "x-1.0-py3-none-any.whl", "[package.optional-dependencies]\nfast = []\n"),
       {"x x-1.0-py3-none-any.whl "}},
      {"two paths in a block",
       "[[package]]\nname = \"x\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"x-1.0-py3-none-any.whl\" },\n    { path = \"x-1.0-cp312-none-any.whl\" },\n]\n",
       {"x x-1.0-py3-none-any.whl "}},
      {"hash on the path's line",
       wheelBlock("x", "x-1.0-py3-none-any.whl\", hash = \"sha256:" + hash),
       {"x x-1.0-py3-none-any.whl " + hash}},
      {"listed twice", wheelBlock("x", "x-1.whl") + wheelBlock("x", "x-1.whl"), {"x x-1.whl "}},
      {"sub-path wheel", wheelBlock("x", "sub/x-1.whl"), {}, R"(lock wheel "sub/x-1.whl" is not a bare filename)"},
      {"backslash", wheelBlock("x", "sub\\\\x-1.whl"), {}, R"(lock wheel "sub\\\\x-1.whl" is not a bare filename)"},
      {"dots", wheelBlock("x", "a..b.whl"), {}, R"(lock wheel "a..b.whl" is not a bare filename)"},
      {"dot-dot package", wheelBlock("..", "x-1.whl"), {}, R"(lock package ".." is not a plain name)"},
      {"64 wheels", manyWheels(64), {}},
      {"65 wheels", manyWheels(65), {}, "lock pins more than 64 internal wheels"},
  };
  for (const auto& c : cases) {
    auto wheels = internalWheelsFromLock(c.lock);
    EXPECT_EQ(errorText(wheels), c.error) << c.name;
    // The 64-wheel case carries no want list, so it leaves the loop after the error check and has
    // its count checked below. A failed result has to leave here too, since it holds no list to
    // walk.
    if (!wheels || c.name == "64 wheels") continue;
    std::vector<std::string> got;
    // A wheel without a hash has an empty sha256, which is why those want entries end in a space.
    for (const auto& w : *wheels) got.push_back(w.project + " " + w.file + " " + w.sha256);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(internalWheelsFromLock(manyWheels(64))->size(), 64u);
}

// A worktree with a uv.lock, an https feed and a metadata endpoint, each
// recording what it was asked.
struct WheelsFixture {
  testkit::TempDir dir;
  std::string root = testkit::real(dir.str()) + "/wt";
  testkit::GitRepo repo{root};
  testkit::TestAuthority authority;
  // The client has to accept the feed's certificate, so the authority that signs it is made
  // trusted through the environment for the fixture's lifetime. It reads authority, which
  // therefore has to be declared first.
  testkit::ScopedEnv trust{"SSL_CERT_FILE", authority.caPath()};
  // Guards wheels, which serve writes and the feed's handler reads. Both members stand before feed
  // so that they outlive the server whose handler uses them.
  std::mutex mu;
  std::map<std::string, fakes::Reply> wheels;  // by request path
  // A path that was not registered answers 404, so a wrongly built request URL surfaces as a
  // failed fetch.
  fakes::TlsServer feed{authority, [this](const fakes::RecordedRequest& request) {
                          std::lock_guard lock(mu);
                          const auto found = wheels.find(request.path);
                          return found == wheels.end() ? fakes::Reply{.status = 404, .body = "BlobNotFound"}
                                                       : found->second;
                        }};
  fakes::HttpServer metadata;
  WheelFeedSettings settings;

  WheelsFixture() {
    settings.feed = feed.origin() + "/simple/";
    settings.token = "feed-token";
    settings.metadataEndpoint = metadata.url();
  }
  void lock(const std::string& text) { testkit::writeFile(root + "/uv.lock", text); }
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu);
    wheels[path] = fakes::Reply{.status = status, .body = std::move(body)};
  }
  base::Result<size_t> materialise() {
    return materialiseInternalWheels(testkit::ctx(), root, root + "/uv.lock", settings);
  }
  // Lists whatever is in the directory, temporary files included, so a leftover of a failed
  // download shows up. It throws if the directory does not exist, so callers also rely on it
  // having been created.
  std::vector<std::string> wheelDirectory() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root + "/wheels")) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }
};

TEST(InternalWheelsTest, FetchesMissingWheelsWithTheFeedToken) {
  WheelsFixture f;
  // The second name holds characters with a meaning in URLs. They have to be escaped in the
  // request (? as %3F, # as %23, % as %25), while the file on disk keeps the name c%d-1.0.whl as
  // the lock spells it.
  f.lock(wheelBlock("Internal_Lib", "internal_lib-1.0-py3-none-any.whl") + wheelBlock("a?b#c", "c%d-1.0.whl"));
  f.serve("/simple/Internal_Lib/internal_lib-1.0-py3-none-any.whl", "wheel one");
  f.serve("/simple/a%3Fb%23c/c%25d-1.0.whl", "wheel two");

  auto fetched = f.materialise();
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(*fetched, 2u);
  EXPECT_EQ(testkit::readFile(f.root + "/wheels/internal_lib-1.0-py3-none-any.whl"), "wheel one");
  EXPECT_EQ(testkit::readFile(f.root + "/wheels/c%d-1.0.whl"), "wheel two");
  EXPECT_EQ(testkit::fileMode(f.root + "/wheels"), 0755);
  EXPECT_EQ(testkit::fileMode(f.root + "/wheels/internal_lib-1.0-py3-none-any.whl"), 0644);
  const auto requests = f.feed.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer feed-token");
    EXPECT_EQ(request.header("x-ms-version"), "2021-08-06");
  }
  // With a token configured, the metadata endpoint must not be asked at all.
  EXPECT_EQ(f.metadata.requestCount(), 0u);
}

// Of the five wheels only "kept" survives: a non-empty regular file that git does not track and
// whose lock entry has no hash to contradict it. An empty file, a tracked one, one with the wrong
// hash and a symbolic link are each downloaded again, giving 4.
TEST(InternalWheelsTest, KeepsOnlyWheelsTheRunnerCanVouchFor) {
  WheelsFixture f;
  const std::string hash = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";  // "hello world"
  f.lock(wheelBlock("kept", "kept-1.whl") + wheelBlock("empty", "empty-1.whl") +
         wheelBlock("tracked", "tracked-1.whl") + wheelBlock("pinned", "pinned-1.whl\", hash = \"sha256:" + hash) +
         wheelBlock("linked", "linked-1.whl"));
  f.repo.commitFile("wheels/tracked-1.whl", "from the repository");
  testkit::writeFile(f.root + "/wheels/kept-1.whl", "fetched earlier");
  testkit::writeFile(f.root + "/wheels/empty-1.whl", "");
  testkit::writeFile(f.root + "/wheels/pinned-1.whl", "not what the lock pins");
  testkit::writeFile(f.dir.join("secret"), "outside");
  fs::create_symlink(f.dir.join("secret"), f.root + "/wheels/linked-1.whl");
  for (const auto* name : {"kept", "empty", "tracked", "pinned", "linked"}) {
    f.serve(std::string("/simple/") + name + "/" + name + "-1.whl",
            std::string(name) == "pinned" ? "hello world" : "new");
  }

  auto fetched = f.materialise();
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(*fetched, 4u);
  EXPECT_EQ(testkit::readFile(f.root + "/wheels/kept-1.whl"), "fetched earlier");
  EXPECT_EQ(testkit::readFile(f.root + "/wheels/empty-1.whl"), "new");
  EXPECT_EQ(testkit::readFile(f.root + "/wheels/tracked-1.whl"), "new");
  EXPECT_EQ(testkit::readFile(f.root + "/wheels/pinned-1.whl"), "hello world");
  EXPECT_FALSE(fs::is_symlink(f.root + "/wheels/linked-1.whl"));
  // The link itself is replaced; writing through it would have changed the file outside the
  // worktree.
  EXPECT_EQ(testkit::readFile(f.dir.join("secret")), "outside");

  // Now everything is in place and matches: nothing is asked again.
  const size_t asked = f.feed.requests().size();
  // Takes the wheel out of the index but leaves it on disk. While tracked, it would not count as
  // fetched by the runner and would be downloaded again.
  f.repo.git({"rm", "--cached", "-q", "wheels/tracked-1.whl"});
  EXPECT_EQ(*f.materialise(), 0u);
  EXPECT_EQ(f.feed.requests().size(), asked);
}

TEST(InternalWheelsTest, FailuresLeaveNoPartialWheel) {
  struct Case {
    std::string name;
    std::string lockExtra;  // after the path
    int status;
    std::string body;
    std::string want;
  };
  // With the bound set to 10 below, the 11-byte body is refused and the 10-byte one passes, so the
  // limit is inclusive. A redirect is reported by its status like any other non-200 reply rather
  // than followed.
  const Case cases[] = {
      {"not found", "", 404, "", "internal wheel x-1.whl returned HTTP 404 from the platform feed"},
      {"redirect", "", 302, "", "internal wheel x-1.whl returned HTTP 302 from the platform feed"},
      {"oversized", "", 200, "0123456789A", "internal wheel x-1.whl exceeds the size bound"},
      {"hash mismatch", "\", hash = \"sha256:" + std::string(64, '0'), 200, "0123456789",
       "internal wheel x-1.whl does not match the hash its lock pins"},
      {"exactly the bound", "", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    WheelsFixture f;
    f.settings.wheelSizeBound = 10;
    f.lock(wheelBlock("x", "x-1.whl" + c.lockExtra));
    f.serve("/simple/x/x-1.whl", c.body, c.status);
    EXPECT_EQ(errorText(f.materialise()), c.want) << c.name;
    // The directory is expected to exist even after a failure, but to be empty; only the case
    // without an error leaves the wheel.
    EXPECT_EQ(f.wheelDirectory(), c.want.empty() ? std::vector<std::string>{"x-1.whl"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(InternalWheelsTest, AnUnreachableFeedLeavesNoPartialWheel) {
  WheelsFixture f;
  f.lock(wheelBlock("x", "x-1.whl"));
  // Nothing listens on port 1, so the connection is refused. Plain http gets this far only because
  // the host is loopback.
  f.settings.feed = "http://127.0.0.1:1/simple";
  EXPECT_EQ(errorText(f.materialise()),
            R"(internal wheel x-1.whl is unreachable: Get "http://127.0.0.1:1/simple/x/x-1.whl": dial tcp )"
            R"(127.0.0.1:1: connect: connection refused)");
  EXPECT_EQ(f.wheelDirectory(), std::vector<std::string>{});

  // Cancelled once the request is out, while its temporary file exists.
  const auto cancelled = base::Context::withCancel(testkit::ctx());
  fakes::HttpServer stalling;
  // The handler cancels from inside the request, which fixes the order: the client is already
  // waiting for this reply when its context ends, so no sleep is needed.
  stalling.on("GET", "/simple/x/x-1.whl", [&](const fakes::RecordedRequest&) {
    cancelled.cancel();
    return fakes::Reply{.body = "partial", .stall = fakes::Stall::InBody};
  });
  f.settings.feed = stalling.url("/simple");
  EXPECT_EQ(
      errorText(materialiseInternalWheels(cancelled, f.root, f.root + "/uv.lock", f.settings)),
      "internal wheel x-1.whl is unreachable: Get \"" + stalling.url("/simple/x/x-1.whl") + "\": context canceled");
  EXPECT_EQ(f.wheelDirectory(), std::vector<std::string>{});
}

// A wheels directory that is itself a link would send downloads outside the worktree. It is
// refused before the feed is asked, and the link's target stays empty.
TEST(InternalWheelsTest, RefusesACommittedWheelsLink) {
  WheelsFixture f;
  fs::create_directories(f.dir.join("elsewhere"));
  fs::create_symlink(f.dir.join("elsewhere"), f.root + "/wheels");
  f.lock(wheelBlock("x", "x-1.whl"));
  f.serve("/simple/x/x-1.whl", "wheel");
  EXPECT_EQ(errorText(f.materialise()),
            "internal wheel directory is unavailable: " + f.root + "/wheels is a symbolic link");
  EXPECT_TRUE(fs::is_empty(f.dir.join("elsewhere")));
  EXPECT_TRUE(f.feed.requests().empty());
}

TEST(InternalWheelsTest, SendsTheTokenOnlyOverHttpsOrToLoopback) {
  WheelsFixture f;
  f.lock(wheelBlock("x", "x-1.whl"));
  f.settings.feed = "http://feed.example/simple";
  EXPECT_EQ(errorText(f.materialise()), "internal wheel feed must be an https URL");
  // The feed's scheme is checked before anything is created, so a refused URL leaves no wheels
  // directory behind.
  EXPECT_FALSE(fs::exists(f.root + "/wheels"));

  fakes::HttpServer plain;
  plain.on("GET", "/simple/x/x-1.whl", fakes::Reply{.body = "wheel"});
  f.settings.feed = plain.url("/simple");
  EXPECT_EQ(*f.materialise(), 1u);
}

TEST(InternalWheelsTest, AsksTheManagedIdentityOnlyWithoutAToken) {
  WheelsFixture f;
  f.lock(wheelBlock("x", "x-1.whl"));
  f.serve("/simple/x/x-1.whl", "wheel");
  f.settings.token.clear();
  // The token comes with a leading space and a trailing newline, which have to be trimmed before
  // it goes into the Authorization header.
  f.metadata.on("GET", "/metadata/identity/oauth2/token",
                fakes::Reply::json(200, R"({"access_token":" identity-token\n","expires_in":"3599"})"));

  struct Case {
    std::string clientId;
    std::string query;
  };
  // The second id is one character short of the first. A malformed id is left out of the query
  // instead of failing the fetch.
  const Case cases[] = {
      {"0f0e0d0c-0b0a-0908-0706-050403020100",
       "api-version=2018-02-01&resource=https%3A%2F%2Fstorage.azure.com%2F&client_id=0f0e0d0c-0b0a-0908-0706-"
       "050403020100"},
      {"0f0e0d0c-0b0a-0908-0706-05040302010", "api-version=2018-02-01&resource=https%3A%2F%2Fstorage.azure.com%2F"},
  };
  for (const auto& c : cases) {
    // Without this the wheel from the previous case would be kept, the call would return 0 and no
    // identity would be requested.
    fs::remove_all(f.root + "/wheels");
    f.settings.clientId = c.clientId;
    EXPECT_EQ(*f.materialise(), 1u) << c.clientId;
    const auto asked = f.metadata.requests().back();
    EXPECT_EQ(asked.query, c.query);
    EXPECT_EQ(asked.header("Metadata"), "true");
    EXPECT_EQ(f.feed.requests().back().header("Authorization"), "Bearer identity-token");
  }
}

// Having no usable token is not an error: the call succeeds with 0, creates no directory and sends
// the feed nothing. Dereferencing the result relies on that success. The last fixture covers an
// endpoint that refuses the connection.
TEST(InternalWheelsTest, WithoutATokenFetchesNothing) {
  struct Case {
    std::string name;
    fakes::Reply identity;
  };
  const Case cases[] = {
      {"refused", fakes::Reply::json(400, R"({"error":"invalid_request"})")},
      {"no token member", fakes::Reply::json(200, R"({"token_type":"Bearer"})")},
      {"blank token", fakes::Reply::json(200, R"({"access_token":"  "})")},
      {"not JSON", fakes::Reply{.body = "<html>"}},
  };
  for (const auto& c : cases) {
    WheelsFixture f;
    f.lock(wheelBlock("x", "x-1.whl"));
    f.settings.token.clear();
    f.metadata.on("GET", "/metadata/identity/oauth2/token", c.identity);
    EXPECT_EQ(*f.materialise(), 0u) << c.name;
    EXPECT_FALSE(fs::exists(f.root + "/wheels")) << c.name;
    EXPECT_TRUE(f.feed.requests().empty()) << c.name;
  }
  WheelsFixture f;
  f.lock(wheelBlock("x", "x-1.whl"));
  f.settings.token.clear();
  f.settings.metadataEndpoint = "http://127.0.0.1:1";
  EXPECT_EQ(*f.materialise(), 0u);
}

TEST(InternalWheelsTest, BoundsTheLockItReads) {
  WheelsFixture f;
  // The filler alone is 8 << 20 = 8388608 bytes, exactly the limit, so the block in front of it
  // pushes the file over.
  f.lock(wheelBlock("x", "x-1.whl") + std::string(8 << 20, '#'));
  EXPECT_EQ(errorText(f.materialise()), "read " + f.root + "/uv.lock: file larger than 8388608 bytes");
  f.lock("[[package]]\nname = \"x\"\n");
  EXPECT_EQ(*f.materialise(), 0u);
  // The old lock has to go first, because create_symlink fails on an existing path. The link's
  // target holds a valid lock, so the refusal is about the link and not the content.
  fs::remove(f.root + "/uv.lock");
  testkit::writeFile(f.dir.join("outside.lock"), wheelBlock("x", "x-1.whl"));
  fs::create_symlink(f.dir.join("outside.lock"), f.root + "/uv.lock");
  EXPECT_EQ(errorText(f.materialise()), "internal wheel lock " + f.root + "/uv.lock is not a file in the worktree");
  EXPECT_TRUE(f.metadata.requests().empty());
}

}  // namespace
}  // namespace runner::dependencies
