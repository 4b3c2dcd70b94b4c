// config.json on disk: Load reads only a regular file of bounded size
// without blocking, and Save through a symbolic link replaces the file the
// link leads to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "config/config.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

// The per-user directory in a temp dir, and no QUARNEL_ variable set.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::unsetQuarnelVariables();
    setenv("XDG_CONFIG_HOME", dir_.join("home").c_str(), 1);
  }
  void TearDown() override { unsetenv("QUARNEL_CONFIG"); }

  std::string configDir() const { return dir_.join("home/quarnel-sabrel"); }
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testkit::TempDir dir_;
};

// A JSON object of exactly n bytes.
std::string configOfSize(size_t n) {
  const std::string head = R"({"api_key":")", tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'k') + tail;
}

TEST_F(ConfigFileTest, LoadReadsOnlyARegularFileOfBoundedSize) {
  testkit::writeFile(dir_.join("largest.json"), configOfSize(config::kMaxConfigFileBytes));
  testkit::writeFile(dir_.join("too-large.json"), configOfSize(config::kMaxConfigFileBytes + 1));
  testkit::writeFile(dir_.join("real.json"), R"({"api_key":"through-link"})");
  fs::create_symlink(dir_.join("real.json"), dir_.join("link.json"));
  // Without a writer, a FIFO blocks a plain open for ever; /dev/zero never ends.
  ASSERT_EQ(::mkfifo(dir_.join("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_.join("zero"));
  fs::create_directory(dir_.join("directory"));

  struct Case {
    std::string file;
    std::string want;  // "ok:<api_key size>" or the error
  } cases[] = {
      {"largest.json", "ok:1048562"},
      {"link.json", "ok:12"},
      {"missing.json", "ok:0"},
      {"too-large.json", "read " + dir_.join("too-large.json") + ": file larger than 1048576 bytes"},
      {"fifo", "open " + dir_.join("fifo") + ": not a regular file"},
      {"zero", "open " + dir_.join("zero") + ": not a regular file"},
      {"directory", "open " + dir_.join("directory") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    setenv("QUARNEL_CONFIG", dir_.join(c.file).c_str(), 1);
    auto cfg = config::Load();
    const std::string got = cfg ? "ok:" + std::to_string(cfg->api_key.size()) : cfg.error().text();
    EXPECT_EQ(got, c.want) << c.file;
  }

  // The per-user file obeys the same rules.
  unsetenv("QUARNEL_CONFIG");
  fs::create_directories(configDir());
  fs::create_symlink("/dev/zero", configDir() + "/config.json");
  auto cfg = config::Load();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "open " + configDir() + "/config.json: not a regular file");
}

TEST_F(ConfigFileTest, SaveThroughALinkReplacesTheFileItLeadsToAndKeepsTheLink) {
  // config.json kept among dotfiles, reached through a linked directory: a
  // ".." in the link's target climbs from where that directory really is.
  fs::create_directories(dir_.join("real/quarnel-sabrel"));
  fs::create_directories(dir_.join("real/dotfiles"));
  fs::create_directories(dir_.join("home"));
  fs::create_directory_symlink(dir_.join("real/quarnel-sabrel"), configDir());
  fs::create_symlink("../dotfiles/config.json", dir_.join("real/quarnel-sabrel/config.json"));
  const std::string target = dir_.join("real/dotfiles/config.json");
  testkit::writeFile(target, R"({"api_key":"old"})", 0644);

  config::Config cfg;
  cfg.api_key = "new-key";
  ASSERT_TRUE(cfg.Save());

  EXPECT_EQ(fs::read_symlink(configDir() + "/config.json"), "../dotfiles/config.json");
  EXPECT_EQ(testkit::readFile(target),
            "{\n  \"api_base_url\": \"\",\n  \"api_key\": \"new-key\",\n  \"redirect_uuid\": \"\",\n"
            "  \"local_target\": \"\",\n  \"workflow_api_base_url\": \"\"\n}");
  EXPECT_EQ(testkit::fileMode(target), 0600);
  // Written beside the target and renamed: no temporary file anywhere.
  EXPECT_EQ(entries(dir_.join("real/dotfiles")), std::vector<std::string>{"config.json"});
  EXPECT_EQ(entries(dir_.join("real/quarnel-sabrel")), std::vector<std::string>{"config.json"});
  auto loaded = config::Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->api_key, "new-key");

  // A dangling link gets its target created.
  fs::remove(target);
  ASSERT_TRUE(cfg.Save());
  EXPECT_TRUE(fs::is_symlink(configDir() + "/config.json"));
  EXPECT_EQ(testkit::fileMode(target), 0600);
}

}  // namespace
