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

// Shapes in which commands, environment listings, configuration dumps and
// verbose HTTP clients show a credential: none of it may stay, through
// either function.
TEST(RedactCredentials, HidesCredentialsShownByCommandsDumpsAndClients) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"--password and a blank", "mysqldump --password S3CRET db", "mysqldump --password [redacted] db"},
      {"--password=", "tool --password=S3CRET x", "tool --password=[redacted] x"},
      {"--api-key", "cli --api-key S3CRET x", "cli --api-key [redacted] x"},
      {"mysql -p glued", "mysql -u root -pS3CRET db", "mysql -u root -p[redacted] db"},
      {"docker login -p", "docker login -u me -p S3CRET reg.example", "docker login -u me -p [redacted] reg.example"},
      {"sshpass -p", "sshpass -p S3CRET ssh -p 22 h", "sshpass -p [redacted] ssh -p 22 h"},
      {"redis-cli -a", "redis-cli -h h -a S3CRET ping", "redis-cli -h h -a [redacted] ping"},
      {"aws configure set", "aws configure set aws_secret_access_key S3CRET",
       "aws configure set aws_secret_access_key [redacted]"},
      {"Cookie header", "> Cookie: sid=S3CRET; theme=S3CRET2\n> Accept: */*", ">  [redacted]\n> Accept: */*"},
      {"Set-Cookie header", "< Set-Cookie: sid=S3CRET; Path=/", "<  [redacted]"},
      {"SECRET_KEY", "SECRET_KEY=S3CRET", " [redacted]"},
      {"a name that more words follow", "SECRET_KEY_BASE=S3CRET", " [redacted]"},
      {"a name that more words follow, in YAML", "  token-value: S3CRET\n  port: 1", "   [redacted]\n  port: 1"},
      {"'=' as a JSON escape", R"({"password\u003dS3CRET"})", "{\" [redacted]"},
      {"'=' as an HTML entity", "password&#61;S3CRET x", " [redacted] x"},
      {"curl -u", "curl -sS -u me:S3CRET https://h.example/", "curl -sS -u [redacted] https://h.example/"},
      {"curl -u glued", "curl -ume:S3CRET h", "curl -u[redacted] h"},
      {"curl -u quoted", "curl -u \"me:S3 CRET\" h", "curl -u [redacted] h"},
      {"curl --user=", "curl --user=me:S3CRET h", "curl --user=[redacted] h"},
      {"curl --proxy-user", "curl --proxy-user me:S3CRET h", "curl --proxy-user [redacted] h"},
      {"a signature quoted", "sig=\"S3CRET\" next", " [redacted]\" next"},
      {"a signature as a JSON key", R"({"sig": "S3CRET", "n": 1})", R"({" [redacted]", "n": 1})"},
      {"a signature in an encoded URL inside a query",
       "GET https://h.example/login?next=https%3A%2F%2Fs.example%2Fb%3Fsig%3DS3CRET%26se%3D1 failed",
       "GET https://h.example/login?next=https%3A%2F%2Fs.example%2Fb [redacted] failed"},
      {"an environment line whose value holds a blank", "A=1\nDB_PASS=S3CRET more S3CRET\nB=2",
       "A=1\nDB [redacted]\nB=2"},
      {"export", "export AWS_SESSION_KEY=S3CRET x", "export AWS_SESSION [redacted]"},
      {"a lower-case name is prose", "mytoken=S3CRET next", "my [redacted] next"},
      {"*_PASS in prose", "set SMTP_PASS=S3CRET now", "set SMTP [redacted] now"},
      {"MYSQL_PWD", "env MYSQL_PWD=S3CRET mysql", "env MYSQL [redacted] mysql"},
      {"auth_key in YAML", "  auth_key: S3CRET\n  port: 1", "  auth [redacted]\n  port: 1"},
      {"npm _auth", "_auth=S3CRET", " [redacted]"},
      {"npm _authToken", "//reg.example/:_authToken=S3CRET", "//reg.example/:_auth [redacted]"},
      {"PEM private key", "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIS3CRET\nS3CRET==\n-----END RSA PRIVATE KEY-----\nok",
       "key:\n-----BEGIN RSA PRIVATE KEY-----[redacted]\nok"},
      {"PEM private key cut short", "-----BEGIN PRIVATE KEY-----\\nMIIS3CRET",
       "-----BEGIN PRIVATE KEY-----[redacted]"},
      {"Basic without its header", "sent Basic dXNlcjpTM0NSRVQ= to h", "sent  [redacted] to h"},
      {"a value with a byte that is no UTF-8", "got token=S3\xff" "CRET tail", "got  [redacted] tail"},
      {"a quoted value with a byte that is no UTF-8", "password=\"S3\xff" "CRET\" tail", " [redacted] tail"},
      {"user information with a slash", "git clone https://u:S3/CRET@h.example/r", "git clone https://[redacted]@h.example/r"},
      {"user information with an '@'", "https://u:S3@CRET@h.example/r?x=a@b", "https://[redacted]@h.example/r?x=a@b"},
      {"a dotted user with a slash in the password", "https://jo.doe/S3CRET@h.example/",
       "https://[redacted]@h.example/"},
      {"user information with a byte that is no UTF-8", "https://u:S3\xff" "CRET@h.example/",
       "https://[redacted]@h.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RedactCredentials(c.in);
    EXPECT_EQ(got, c.want) << base::quote(c.in);
    EXPECT_EQ(got.find("S3"), std::string::npos) << base::quote(got);
    EXPECT_EQ(RedactSecrets(c.in).find("S3"), std::string::npos) << base::quote(RedactSecrets(c.in));
  }
}

// What a user needs to read is no credential and stays as it was.
TEST(RedactCredentials, LeavesOrdinaryTextsAsTheyAre) {
  const std::string cases[] = {
      "GET https://registry.example/@scope%2fpkg: 404",
      "fetch https://registry.example:8443/@scope/pkg failed",
      "GET https://bucket.s3.example/o.tar?response-content-disposition=x&email=a@b.example: 403",
      "pull registry.example:5000/team/image@sha256:0123abcd failed",
      "oci://registry.example/team/image@sha256:0123abcd",
      "invalid token: signature expired",
      "token: expired",
      "open /etc/passwd: permission denied",
      "the basic auth handler refused it",
      "mkdir -p /srv/x && cp -pr a b",
      "ssh -p 22 host",
      "mysql -P 3306 -h db",
      "PWD=/home/u/project",
      "the token was refused",
      "curl --user-agent probe https://h.example/",
      "curl -sS https://h.example/list | sort -u",
      "secret_store.cc:42: no such entry",
  };
  for (const std::string& text : cases) EXPECT_EQ(RedactCredentials(text), text);
}

// A sent summary names no path, however a language quotes it.
TEST(RedactSecrets, HidesQuotedAndBracketedPathsButKeepsProse) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(open "/home/u/S3 x.txt": denied)", R"(open "[redacted]: denied)"},
      {R"(File "/srv/S3app.py", line 3)", R"(File "[redacted], line 3)"},
      {"at main (/srv/S3app.js:1:2)", "at main ([redacted]"},
      {"No such file '/S3x'", "No such file '[redacted]"},
      {"root=/S3x ok", "root=[redacted] ok"},
      {"invalid token: signature expired", "invalid token: signature expired"},
      {"unauthorized: token: S3CRET", "unauthorized:  [redacted]"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(RedactSecrets(in), want) << base::quote(in);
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

// A run of many schemes without a blank ("a:a:a:...") costs its length, not
// its square, and a URL's user information at its end is still hidden.
TEST(RedactCredentials, ARunOfManySchemesStaysLinearAndHidesItsUserinfo) {
  std::string run;
  for (int i = 0; i < 100000; ++i) run += "a:";
  const std::string shown = runnerprotocol::RedactCredentials(run + "https://deploy:hunter22pw@host.example/x");
  EXPECT_EQ(shown.find("hunter22pw"), std::string::npos);
  EXPECT_NE(shown.find("@host.example/x"), std::string::npos);
  const std::string few = runnerprotocol::RedactCredentials("a:b:https://deploy:hunter22pw@host.example/x");
  EXPECT_EQ(few.find("hunter22pw"), std::string::npos) << few;
}

// A header glued to a path is no path's error: its value goes unless it is
// words, as "/etc/passwd: No such file" is.
TEST(RedactSecrets, AValueAfterANameGluedToAPathIsHiddenUnlessItIsWords) {
  const std::string shown = runnerprotocol::RedactSecrets("see /var/lib/X-Api-Key: QZ.QmAQN1QboQCPQ3dQm failed");
  EXPECT_EQ(shown.find("QZ.QmAQN1"), std::string::npos) << shown;
  EXPECT_NE(runnerprotocol::RedactCredentials("open /etc/passwd: No such file").find("No such file"),
            std::string::npos);
  // Letters alone are no error's words.
  const std::string letters = runnerprotocol::RedactSecrets("see /b/xHfaiPassword\t:\tQcaQaaQaaQaPnep (x)");
  EXPECT_EQ(letters.find("QcaQaa"), std::string::npos) << letters;
  for (const std::string error : {"open /srv/token: Is a directory", "stat /x/secret: Permission denied",
                                  "read /run/password: Bad file descriptor"}) {
    EXPECT_EQ(runnerprotocol::RedactCredentials(error), error);
  }
}
