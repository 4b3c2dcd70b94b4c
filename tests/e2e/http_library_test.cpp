// The program opens libssl on its first https exchange, not at start: the
// commands that speak no https run where the library cannot be loaded.
#include <gtest/gtest.h>

#include <filesystem>

#include "runner/state/store.h"
#include "testkit/binary.h"
#include "testkit/testkit.h"

namespace {

using testkit::runBinary;

// A home whose library path finds a libssl.so.3 that is not a library.
struct BrokenTlsHome {
  testkit::TempDir dir;
  BrokenTlsHome() {
    std::filesystem::create_directory(dir.join("lib"));
    testkit::writeFile(dir.join("lib/libssl.so.3"), "not a library");
    testkit::writeFile(dir.join("config.json"), "{}\n");
  }
  std::string db() const { return dir.join("runner.db"); }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"LD_LIBRARY_PATH", dir.join("lib")}, {"QUARNEL_CONFIG", dir.join("config.json")}};
  }
};

TEST(HttpLibrary, CommandsWithoutHttpRunWhenItCannotBeLoaded) {
  BrokenTlsHome home;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string outPrefix;
  };
  auto askpass = home.env();
  askpass["TALVENDO_GIT_ASKPASS_MODE"] = "1";
  askpass["TALVENDO_GIT_ASKPASS_TOKEN"] = "s3cret";
  const Case cases[] = {
      {{"--version"}, home.env(), "quarnel-sabrel version 0.1.0 (commit "},
      {{"Password for 'https://example.invalid': "}, askpass, "s3cret\n"},
      {{"--help"}, home.env(), "Quarnel Sabrel provides CLI capabilities"},
      {{"runner", "status", "--state-db", home.db()}, home.env(), "{\n  \"runner\": {\n"},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.args, {.env = c.env});
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.outPrefix)) << c.args[0] << ": " << r.out;
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

// The exchange fails like any other transport failure (the load failure's
// own text is the HTTP client's, see tests/base/http_loading_test.cpp).
TEST(HttpLibrary, AnHttpCommandFailsAsWithoutTheControlPlane) {
  BrokenTlsHome home;
  {
    auto store = runner::state::Store::open(home.db());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(store->saveMeta(base::Context::background(),
                                {.ExecutorKey = "key-1", .RunnerInstanceUUID = "instance-1", .ControlToken = "ctl-1"}));
  }
  auto env = home.env();
  env["QUARNEL_API_KEY"] = "api-key-1";
  env["QUARNEL_WORKFLOW_API_BASE_URL"] = "https://127.0.0.1:9";
  auto r = runBinary({"runner", "drain", "--state-db", home.db()}, {.env = env});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: control_plane_unavailable: control-plane workflow is unavailable\n");
}

}  // namespace
