#include "runner/repositories/git_askpass.h"

#include <gtest/gtest.h>

namespace {

TEST(GitAskPass, AnswersOnlyInExactModeAndByPrompt) {
  struct Case {
    const char* mode;
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {nullptr, {"Username for 'https://x': "}, std::nullopt},
      {"", {"Password: "}, std::nullopt},
      {"true", {"Password: "}, std::nullopt},
      {"01", {"Password: "}, std::nullopt},
      {" 1", {"Password: "}, std::nullopt},
      {"1", {"Username for 'https://github.com': "}, "bot"},
      {"1", {"USERNAME"}, "bot"},
      {"1", {"user", "name"}, "tok"},  // joined with a blank: "user name"
      {"1", {"Password for 'https://bot@github.com': "}, "tok"},
      {"1", {}, "tok"},
      {"1", {"runner", "serve"}, "tok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner::repositories::askPassAnswer(c.mode, "bot", "tok", c.args), c.want)
        << (c.mode ? c.mode : "(unset)") << " " << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_EQ(runner::repositories::askPassAnswer("1", nullptr, nullptr, {"Username"}), "");
}

TEST(GitAskPass, PromptMustNameTheExpectedHostExactly) {
  struct Case {
    std::string prompt;
    std::string host;
    bool names;
  };
  const Case cases[] = {
      {"Password for 'https://x-access-token@github.com': ", "github.com", true},
      {"Username for 'https://GitHub.com': ", "github.com", true},
      {"Password for 'http://x@127.0.0.1:8443/o/r.git': ", "127.0.0.1:8443", true},
      {"Password for 'https://x@github.com.evil.test': ", "github.com", false},
      {"Password for 'https://github.com@evil.test': ", "github.com", false},
      {"Password for 'https://x@127.0.0.1:9': ", "127.0.0.1:8443", false},
      {"Password for 'https://x@[::1]:8443/o/r.git': ", "[::1]:8443", true},
      {"Password for 'https://x@0x7f.1:8443': ", "0x7f.1:8443", false},
      {"Password: ", "github.com", false},
      {"Password for 'https://x@github.com': ", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner::repositories::askPassPromptNamesHost({c.prompt}, c.host), c.names) << c.prompt;
  }
}

}  // namespace
