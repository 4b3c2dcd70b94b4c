// What the executable asks the dynamic loader for. Git starts it for every
// credential prompt, so it needs the C library and libm alone; the HTTP,
// archive and crypto libraries are opened where they are first used.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/process.h"
#include "testkit/binary.h"

namespace {

TEST(Linkage, TheExecutableNeedsTheCLibraryAndLibmAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer build links its runtime";
#endif
  base::ProcessOptions options;
  options.argv = {"readelf", "--dynamic", "--wide", testkit::binaryPath()};
  options.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  auto result = base::runProcess(base::Context::background(), options);
  ASSERT_TRUE(result && result->success()) << (result ? result->stderrData : result.error().text());
  std::vector<std::string> needed;
  std::istringstream lines(result->stdoutData);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    ASSERT_NE(close, std::string::npos) << line;
    std::string name = line.substr(open + 1, close - open - 1);
    // The loader itself is always there.
    if (!name.starts_with("ld-linux")) needed.push_back(std::move(name));
  }
  std::sort(needed.begin(), needed.end());
  EXPECT_EQ(needed, (std::vector<std::string>{"libc.so.6", "libm.so.6"}));
}

}  // namespace
