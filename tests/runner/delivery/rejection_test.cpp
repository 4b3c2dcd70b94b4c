#include "runner/delivery/rejection.h"

#include <gtest/gtest.h>

#include <string>

#include "base/secrets.h"
#include "runner/repositories/git_output.h"
#include "runner/repositories/remote_git.h"

namespace {

using runner::delivery::classifyPushFailure;
using runner::repositories::GitDeliveryCommandError;
using runner::repositories::redactGitDeliveryOutput;

base::Error commandError(std::string excerpt) {
  return base::Error::withPayload("trusted Git operation failed: exit status 1", {},
                                  GitDeliveryCommandError{std::move(excerpt)});
}

TEST(GitDeliveryExcerpt, KeepsExplainingLinesAndHidesWhereThingsAre) {
  struct Case {
    std::string name;
    std::string output;
    std::string want;
  } cases[] = {
      {"porcelain refusal first",
       "To /srv/remote.git\nremote: error: GH006: Protected branch\n!\trefs/heads/main:refs/heads/main\t[remote "
       "rejected] (pre-receive hook declined)\nDone\n",
       "! refs/heads/main:refs/heads/main [remote rejected] (pre-receive hook declined) | remote: error: GH006: "
       "Protected branch"},
      {"token anywhere", "fatal: could not read from tok-123abc: denied\n",
       "fatal: could not read from [redacted]: denied"},
      {"url with user", "fatal: unable to access 'https://x:tok@github.com/o/r.git/': 403\n",
       "fatal: unable to access ' [redacted] 403"},
      {"scp-like remote", "fatal: git@github.com:o/r.git does not appear\n", "fatal: [redacted] does not appear"},
      {"domain path", "error: see github.com/o/r for details\n", "error: see [redacted] for details"},
      {"credential value", "error: Authorization: Bearer abc\n", "error: [redacted]"},
      {"glued name", "remote: access_token=abc\n", "remote: access_ [redacted]"},
      {"quoted JSON key", "remote: {\"token\":\"abc\"}\n", "remote: {\" [redacted]}"},
      {"api key header", "remote: x-api-key: abc\n", "remote: x- [redacted]"},
      {"passwd", "remote: passwd=abc\n", "remote: [redacted]"},
      {"home and drive paths", "error: cannot open ~/x/y and C:\\w\\z\n",
       "error: cannot open [redacted] and [redacted]"},
      {"nothing explains", "To origin\nEverything up-to-date\n", ""},
      {"blank runs", "error:   a\t\tb  \n", "error: a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactGitDeliveryOutput(c.output, {"tok-123abc", "  "}), c.want) << c.name;
  }
}

// Git wraps a long line where it likes: a remembered token is found over
// the break, before the output is split into lines.
TEST(GitDeliveryExcerpt, HidesARememberedTokenBrokenOverTwoLines) {
  const std::string token = "ghs_Q7mZr2Lk9Vt4Xp1Nc6Bd";
  base::secrets::remember(token);
  for (size_t split = 1; split < token.size(); ++split) {
    for (const std::string lineBreak : {"\n", "\r\n", "\n   "}) {
      const std::string output =
          "fatal: authentication with " + token.substr(0, split) + lineBreak + token.substr(split) + " rejected\n";
      const std::string excerpt = redactGitDeliveryOutput(output, {});
      for (size_t i = 0; i + 8 <= token.size(); ++i) {
        ASSERT_EQ(excerpt.find(token.substr(i, 8)), std::string::npos) << split << ": " << excerpt;
      }
      EXPECT_NE(excerpt.find("[redacted] rejected"), std::string::npos) << excerpt;
    }
  }
}

TEST(GitDeliveryExcerpt, IsCutToAThousandBytesAtACharacterBoundary) {
  const std::string line = "error: " + std::string(992, 'x') + "\xc3\xa9" + "tail";  // é straddles byte 1000
  const std::string excerpt = redactGitDeliveryOutput(line, {});
  EXPECT_EQ(excerpt.size(), 999u);
  EXPECT_EQ(excerpt.back(), 'x');
}

TEST(PushFailureClassification, ReadsTheRemotesRefusal) {
  struct Case {
    std::string excerpt;
    std::string code;  // "" when unclassified
    std::string cls;
    std::string owner;
  } cases[] = {
      {"! refs/heads/w [remote rejected] (refusing to allow a GitHub App to create or update workflow "
       "`.github/workflows/ci.yml` without `workflows` permission)",
       "workflow_files_not_publishable", "policy", "actor"},
      {"remote: error: GH006: Protected branch update failed", "push_declined_by_remote_policy", "policy",
       "repository_owner"},
      {"! refs/heads/w [remote rejected] (pre-receive hook declined)", "push_declined_by_remote_policy", "policy",
       "repository_owner"},
      {"remote: Repository rule violations found", "push_declined_by_remote_policy", "policy", "repository_owner"},
      {"! refs/heads/w [remote rejected] (missing necessary objects)", "push_rejected_by_remote", "provider",
       "operator"},
      {"! refs/heads/w [remote rejected] (cannot lock ref 'refs/heads/w')", "", "", ""},
      {"! refs/heads/w [remote rejected] (Internal Server Error)", "", "", ""},
      {"! refs/heads/w [rejected] (stale info)", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = classifyPushFailure(base::Error::wrap("push", {commandError(c.excerpt)}));
    ASSERT_EQ(got.has_value(), !c.code.empty()) << c.excerpt;
    if (!got) continue;
    EXPECT_EQ(got->Code, c.code) << c.excerpt;
    EXPECT_EQ(got->Class, c.cls) << c.excerpt;
    EXPECT_EQ(got->ActionOwner, c.owner) << c.excerpt;
    EXPECT_EQ(got->GitOutput, c.excerpt);
  }
  EXPECT_FALSE(classifyPushFailure(base::Error("[remote rejected] without an excerpt")));
  const auto workflow = classifyPushFailure(commandError("without workflows scope"));
  ASSERT_TRUE(workflow);
  EXPECT_EQ(workflow->Reason,
            "the Git provider refused the push because the work changes CI workflow files, which the publication "
            "credential may not write");
}

}  // namespace
