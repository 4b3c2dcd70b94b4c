// The client opens libcurl on its first exchange. Where the library cannot be
// loaded, every exchange fails with the loader's reason instead of the program
// failing to start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>

#include "base/http.h"
#include "testkit/testkit.h"

namespace {

// Sends twice (the failure is kept, not retried into a different one) and
// exits 0 when both failures read as expected, printing them either way.
[[noreturn]] void sendTwiceAndExit(const std::string& dirToRemove) {
  base::http::Client client;
  bool expected = true;
  for (int i = 0; i < 2; ++i) {
    auto r = client.send(base::Context::background(), {.method = "POST", .url = "http://127.0.0.1:9/x"});
    const std::string text = r ? "sent" : r.error().text();
    std::cerr << text << "\n";
    // The directory is the parent's: the loader read LD_LIBRARY_PATH at start.
    expected = expected && text.starts_with("Post \"http://127.0.0.1:9/x\": load HTTP library: /") &&
               text.ends_with("/libcurl.so.4: file too short");
  }
  std::filesystem::remove_all(dirToRemove);
  std::exit(expected ? 0 : 1);
}

TEST(HttpClientLoading, AnUnloadableLibraryFailsEveryExchangeWithTheReason) {
  // The dynamic loader reads LD_LIBRARY_PATH once, at start: this style runs
  // the statement in a fresh execution of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir dir;
  testkit::writeFile(dir.join("libcurl.so.4"), "not a library");
  const char* saved = getenv("LD_LIBRARY_PATH");
  const std::string previous = saved ? saved : "";
  setenv("LD_LIBRARY_PATH", dir.str().c_str(), 1);
  EXPECT_EXIT(sendTwiceAndExit(dir.str()), ::testing::ExitedWithCode(0), ::testing::HasSubstr("load HTTP library"));
  if (saved) {
    setenv("LD_LIBRARY_PATH", previous.c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
}

}  // namespace
