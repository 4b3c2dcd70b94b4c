// A token a source yields is remembered, so an echo of it can be masked;
// the file source's rotated token too, from its first read.
#include <gtest/gtest.h>

#include "auth/token_source.h"
#include "base/secrets.h"
#include "testkit/testkit.h"

namespace {

TEST(TokenSecret, EveryYieldedTokenIsRemembered) {
  testkit::TempDir dir;
  const std::string file = dir.join("token");
  testkit::writeFile(file, "file-token-before-6610\n", 0600);
  auto fromFile = auth::NewFileTokenSource(file);
  ASSERT_TRUE(fromFile);
  auto fixed = auth::NewStaticTokenSource("  static-token-6610 ");

  const std::string echo = "static-token-6610 file-token-before-6610 file-token-after-6610";
  EXPECT_EQ(base::secrets::mask(echo), echo);  // nothing yielded yet
  ASSERT_TRUE(fixed->Token());
  ASSERT_TRUE((*fromFile)->Token());
  testkit::writeFile(file, "file-token-after-6610\n", 0600);
  ASSERT_TRUE((*fromFile)->Token());
  EXPECT_EQ(base::secrets::mask(echo), "[redacted] [redacted] [redacted]");
}

}  // namespace
