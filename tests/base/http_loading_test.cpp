// The client opens libssl on its first https exchange. Where the library
// cannot be loaded, every https exchange fails with the loader's reason
// instead of the program failing to start, and plain http is untouched.
#include <gtest/gtest.h>

#include "base/process.h"
#include "testkit/testkit.h"

namespace {

TEST(HttpClientLoading, AnUnloadableLibraryFailsEveryHttpsExchangeWithTheReason) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("libssl.so.3"), "not a library");
  base::ProcessOptions p;
  p.argv = {QS_HTTP_LOADING_CHILD, "https://127.0.0.1:9/x", "http://127.0.0.1:9/x"};
  p.env = std::vector<std::string>{"LD_LIBRARY_PATH=" + dir.str()};
  auto r = base::runProcess(testkit::timedCtx(), p);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->exitCode, 0) << r->stderrData;
  const std::string loadFailure =
      "Post \"https://127.0.0.1:9/x\": load TLS library: " + dir.join("libssl.so.3") + ": file too short\n";
  // The failure is kept, not retried into a different one; http never needed it.
  EXPECT_EQ(r->stdoutData, loadFailure + loadFailure +
                           "Post \"http://127.0.0.1:9/x\": dial tcp 127.0.0.1:9: connect: connection refused\n");
}

}  // namespace
