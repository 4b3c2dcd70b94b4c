#include "runnerprotocol/redaction.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/secrets.h"

namespace {

using runnerprotocol::RedactCredentials;
using runnerprotocol::RedactSecrets;

// The shapes a control plane echoes a credential in, and the ones that
// slipped past a name glued to a path or a Unicode blank before its '='.
TEST(RedactSecrets, HidesEveryCredentialShape) {
  base::secrets::remember("ctl-Remembered/Tok3n+x");
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"quoted JSON key", R"({"control_token":"S3CRET-a b"})", R"({"control_ [redacted]})"},
      {"quoted JSON key with blanks", R"({"token" : "S3CRET"})", R"({" [redacted]})"},
      {"escaped JSON inside JSON", R"({\"control_token\":\"S3CRET\"})", R"({\"control_ [redacted]})"},
      {"single quotes", "{'password': 'S3 CRET'}", "{' [redacted]}"},
      {"a name glued to a path", R"(/"control_token" : "S3CRET")", " [redacted] [redacted]"},
      {"a name glued to a URL", "https://h/x?api_key=S3CRET tail", " [redacted] [redacted] tail"},
      {"api_key", "api_key=S3CRET tail", " [redacted] tail"},
      {"apikey", "ApiKey: S3CRET tail", " [redacted] tail"},
      {"x-api-key header", "X-Api-Key: S3CRET tail", "X- [redacted] tail"},
      {"access_key", "aws access_key=S3CRET tail", "aws  [redacted] tail"},
      {"passwd", "passwd=S3CRET tail", " [redacted] tail"},
      {"no-break space before '='", "token\u00a0=\u00a0S3CRET tail", " [redacted] tail"},
      {"em spaces around ':'", "secret\u2003:\u2003S3CRET tail", " [redacted] tail"},
      {"ideographic space", "password\u3000=S3CRET tail", " [redacted] tail"},
      {"no-break space before a path", "open\u00a0/home/u/S3CRET tail", "open [redacted] tail"},
      {"bearer after a no-break space", "Bearer\u00a0S3CRET tail", " [redacted] tail"},
      {"authorization basic", "Authorization: Basic S3CRET tail", " [redacted] tail"},
      {"authorization in escaped quotes", R"({\"Authorization\": \"Bearer S3CRET\"} tail)", R"({\" [redacted]} tail)"},
      {"URL credentials", "dial https://u:S3CRET@h/ failed", "dial  [redacted] failed"},
      {"unknown token prose", "unknown token ctl-Remembered/Tok3n+x for this lease",
       "unknown token [redacted] for this lease"},
      {"remembered, upper-cased", "echo CTL-REMEMBERED/TOK3N+X end", "echo [redacted] end"},
      {"remembered, split by a line", "echo ctl-Remembered/To\nk3n+x end", "echo [redacted] end"},
      {"remembered, percent-encoded", "echo ctl-Remembered%2FTok3n%2Bx end", "echo [redacted] end"},
      {"remembered, JSON-escaped", R"(echo ctl-Remembered\/Tok3n+x end)", "echo [redacted] end"},
      {"plain words stay", "the token was refused", "the token was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RedactSecrets(c.in);
    EXPECT_EQ(got, c.want) << base::quote(c.in);
    EXPECT_EQ(got.find("S3"), std::string::npos);
    EXPECT_EQ(got.find("Tok3n"), std::string::npos);
  }
}

// The operator's own line keeps the address that failed, not a credential.
TEST(RedactCredentials, KeepsURLsAndPathsButNoCredential) {
  base::secrets::remember("op-Remembered-9");
  const std::pair<std::string, std::string> cases[] = {
      {R"(GET /api/auth/me: status 401: {"error":"invalid api key"})",
       R"(GET /api/auth/me: status 401: {"error":"invalid api key"})"},
      {R"(Post "https://h/x": 400: {"control_token":"S3CRET"})", R"(Post "https://h/x": 400: {"control_ [redacted]})"},
      {"echo op-remembered-9", "echo [redacted]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactCredentials(in), want) << base::quote(in);
}

}  // namespace
