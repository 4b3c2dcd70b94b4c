#include "auth/token_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testkit.h"

namespace {

std::string tokenOrError(const base::Result<std::string>& r) { return r ? "ok:" + *r : "err:" + r.error().text(); }

TEST(TokenSource, SelectionByConfiguredKeys) {
  testkit::TempDir dir;
  const std::string file = dir.join("token");
  testkit::writeFile(file, "from-file\n", 0600);
  struct Case {
    std::string key, keyFile, want;
  };
  const Case cases[] = {
      {"  abc  ", "", "ok:abc"},
      {"", file, "ok:from-file"},
      {"   ", file, "ok:from-file"},  // a blank key beside a file selects the file
      {"abc", file,
       "err:API token sources are ambiguous: api_key and api_key_file both give one; remove api_key or remove "
       "api_key_file"},
      {"", "relative/token", "err:API token file path must be absolute"},
      {"", "",
       "err:API token required. Create one in the Quarnel app (Settings → API tokens) and set QUARNEL_API_KEY, "
       "QUARNEL_API_KEY_FILE, or api_key in config"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.api_key = c.key;
    cfg.api_key_file = c.keyFile;
    EXPECT_EQ(tokenOrError(auth::GetAPIToken(&cfg)), c.want) << c.key << "|" << c.keyFile;
  }
  EXPECT_EQ(tokenOrError(auth::GetAPIToken(nullptr)), "err:API configuration is required");
  EXPECT_EQ(tokenOrError(auth::NewStaticTokenSource(" \n")->Token()), "err:API token is empty");
  EXPECT_EQ(auth::NewFileTokenSource("  ").error().text(), "API token file path is empty");
}

TEST(TokenSource, FileContentRules) {
  testkit::TempDir dir;
  const std::string path = dir.join("token");
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"tok\n", "ok:tok"},
      {"\t tok \r\n", "ok:tok"},
      {std::string(16384, 'a'), "ok:" + std::string(16384, 'a')},
      {std::string(16385, 'a'), "err:API token file exceeds 16384 bytes"},
      {" \n\n", "err:API token file is empty"},
      {"one\ntwo\n", "err:API token file must contain exactly one token"},
      {"one\rtwo", "err:API token file must contain exactly one token"},
  };
  auto source = auth::NewFileTokenSource(dir.str() + "/./token");
  ASSERT_TRUE(source);
  for (const auto& c : cases) {
    testkit::writeFile(path, c.content, 0600);
    const auto got = tokenOrError((*source)->Token());
    EXPECT_EQ(got.substr(0, 80), c.want.substr(0, 80)) << c.content.substr(0, 20);
  }
}

TEST(TokenSource, FileMustBeARegularFileAndReadEachCall) {
  testkit::TempDir dir;
  auto missing = auth::NewFileTokenSource(dir.join("missing"));
  EXPECT_EQ(tokenOrError((*missing)->Token()),
            "err:read API token file: open " + dir.join("missing") + ": no such file or directory");

  auto directory = auth::NewFileTokenSource(dir.str());
  EXPECT_EQ(tokenOrError((*directory)->Token()), "err:API token file must resolve to a regular file");

  // A FIFO must fail at once instead of blocking until a writer appears.
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0600), 0);
  auto fifo = auth::NewFileTokenSource(dir.join("fifo"));
  EXPECT_EQ(tokenOrError((*fifo)->Token()), "err:API token file must resolve to a regular file");

  // A symbolic link is followed to its target; a rewrite is seen next call.
  testkit::writeFile(dir.join("real"), "first", 0600);
  ASSERT_EQ(::symlink(dir.join("real").c_str(), dir.join("link").c_str()), 0);
  auto link = auth::NewFileTokenSource(dir.join("link"));
  EXPECT_EQ(tokenOrError((*link)->Token()), "ok:first");
  testkit::writeFile(dir.join("real"), "second", 0600);
  EXPECT_EQ(tokenOrError((*link)->Token()), "ok:second");
}

}  // namespace
