// `hook list` and `hook redirect` run as a developer runs them, against the
// fake relay and real local HTTP servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "fakes/http_server.h"
#include "fakes/relay_service.h"
#include "testkit/background.h"
#include "testkit/binary.h"
#include "testkit/processes.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

std::map<std::string, std::optional<std::string>> hookEnv(const testkit::TempDir& dir, const std::string& api,
                                                          const std::string& localTarget = "") {
  return {{"XDG_CONFIG_HOME", dir.join("config")}, {"QUARNEL_CONFIG", std::nullopt},
          {"QUARNEL_API_BASE_URL", api},           {"QUARNEL_API_KEY", "api-key-1"},
          {"QUARNEL_API_KEY_FILE", std::nullopt},  {"QUARNEL_REDIRECT_UUID", std::nullopt},
          {"QUARNEL_LOCAL_TARGET", localTarget}};
}

TEST(HookList, PrintsTheTableOrSaysThereIsNone) {
  testkit::TempDir dir;
  fakes::FakeRelayService relay;
  relay.setRedirects(fakes::Reply::json(200, R"([
      {"uuid": "0b5d2c3e-2f1a-4c7e-9d2b-1a2b3c4d5e6f", "name": "Shop webhooks", "target_url": "https://shop/x"},
      {"uuid": "short", "name": "", "target_url": "https://example.test/in"}])"));
  auto run = testkit::runBinary({"hook", "list"}, {.env = hookEnv(dir, relay.url())});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "Redirect UUID                          Name / Target\n"
            "-------------------------------------- ----------------------------------------\n"
            "0b5d2c3e-2f1a-4c7e-9d2b-1a2b3c4d5e6f   Shop webhooks\n"
            "short                                  https://example.test/in\n"
            "\n"
            "Use: quarnel-sabrel hook redirect <redirect-uuid>\n");
  EXPECT_EQ(relay.server().requests().at(0).header("Authorization"), "Bearer api-key-1");

  relay.setRedirects(fakes::Reply::json(200, "[]"));
  auto empty = testkit::runBinary({"hook", "list", "ignored"}, {.env = hookEnv(dir, relay.url())});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "No redirects found.\n");

  relay.setRedirects(fakes::Reply::json(500, "boom"));
  auto failed = testkit::runBinary({"hook", "list"}, {.env = hookEnv(dir, relay.url())});
  EXPECT_EQ(failed.exitCode, 12);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error: list redirects: api GET /api/app/hook/redirects: 500 Internal Server Error (boom)\n");

  auto noToken = hookEnv(dir, relay.url());
  noToken["QUARNEL_API_KEY"] = std::nullopt;
  EXPECT_EQ(testkit::runBinary({"hook", "list"}, {.env = noToken}).exitCode, 11);
  testkit::writeFile(dir.join("broken.json"), "{");
  auto broken = hookEnv(dir, relay.url());
  broken["QUARNEL_CONFIG"] = dir.join("broken.json");
  auto unloadable = testkit::runBinary({"hook", "list"}, {.env = broken});
  EXPECT_EQ(unloadable.exitCode, 10);
  EXPECT_TRUE(unloadable.err.starts_with("Error: config: ")) << unloadable.err;
  EXPECT_EQ(relay.server().requestCount(), 3u);
}

struct ExitCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
  int wantCode;
  std::string wantErr;
};

TEST(HookRedirect, RefusesBeforeTheLoop) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("broken.json"), "{");
  fakes::FakeRelayService relay;
  auto env = [&](std::map<std::string, std::optional<std::string>> extra) {
    auto all = hookEnv(dir, relay.url());
    for (auto& [k, v] : extra) all[k] = v;
    return all;
  };
  const std::string tokenMissing =
      "Error: API token required. Create one in the Quarnel app (Settings → API tokens) and set QUARNEL_API_KEY, "
      "QUARNEL_API_KEY_FILE, or api_key in config\n";
  const std::vector<ExitCase> cases = {
      {"poll interval", {"--poll-interval", "0s"}, env({}), 2, "Error: --poll-interval must be > 0\n"},
      {"poll limit 0", {"--poll-limit", "0"}, env({}), 2, "Error: --poll-limit must be between 1 and 100\n"},
      {"poll limit 101 before the config",
       {"--poll-limit", "101"},
       env({{"QUARNEL_CONFIG", dir.join("broken.json")}}),
       2,
       "Error: --poll-limit must be between 1 and 100\n"},
      {"forward timeout", {"--forward-timeout", "-1s"}, env({}), 2, "Error: --forward-timeout must be > 0\n"},
      {"ack retries", {"--ack-retries", "-1"}, env({}), 2, "Error: --ack-retries must be >= 0\n"},
      {"metrics interval", {"--metrics-interval", "-1s"}, env({}), 2, "Error: --metrics-interval must be >= 0\n"},
      {"broken config", {"r1"}, env({{"QUARNEL_CONFIG", dir.join("broken.json")}}), 10, ""},
      {"no redirect",
       {},
       env({}),
       2,
       "Error: redirect UUID required: set in config, QUARNEL_REDIRECT_UUID, or pass as argument (see 'hook list')\n"},
      {"empty redirect argument",
       {""},
       env({{"QUARNEL_REDIRECT_UUID", "r1"}}),
       2,
       "Error: redirect UUID required: set in config, QUARNEL_REDIRECT_UUID, or pass as argument (see 'hook list')\n"},
      {"no token", {"r1"}, env({{"QUARNEL_API_KEY", std::nullopt}}), 11, tokenMissing},
      {"two arguments", {"r1", "r2"}, env({}), 1, "Error: accepts at most 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"hook", "redirect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = testkit::runBinary(args, {.env = c.env});
    EXPECT_EQ(run.exitCode, c.wantCode) << c.name << ": " << run.err;
    if (!c.wantErr.empty()) {
      EXPECT_EQ(run.err, c.wantErr) << c.name;
    } else {
      EXPECT_TRUE(run.err.starts_with("Error: config: ")) << c.name << ": " << run.err;
    }
  }
  EXPECT_EQ(relay.server().requestCount(), 0u);
}

// `hook redirect` in the background, its log in a file.
struct RedirectRun {
  testkit::TempDir dir;
  std::unique_ptr<testkit::BackgroundProcess> process;

  void start(const std::string& api, const std::string& localTarget, std::vector<std::string> extra,
             const std::map<std::string, std::optional<std::string>>& moreEnv = {}) {
    std::vector<std::string> argv = {testkit::binaryPath(), "hook", "redirect", "--poll-interval", "200ms", "-v"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto env = hookEnv(dir, api, localTarget);
    for (const auto& [name, value] : moreEnv) env[name] = value;
    process =
        std::make_unique<testkit::BackgroundProcess>(argv, testkit::environmentWith(env), dir.join("redirect.log"));
  }
  std::string log() const { return testkit::readFile(dir.join("redirect.log")); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Interrupts and returns the exit status.
  std::optional<int> interrupt() {
    process->signal(SIGINT);
    return process->wait(10s);
  }
};

base::json::Value ackBody(const fakes::RelayAck& ack) { return *base::json::parse(ack.body); }

TEST(HookRedirect, ReplaysBatchesAcknowledgesAndStopsOnInterrupt) {
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.status = 201, .body = "created"});
  fakes::HttpServer supplied;
  supplied.on("*", "*", fakes::Reply{.status = 500, .body = std::string(2000, 'e')});
  fakes::FakeRelayService relay;
  // "AAEC/w==" is the four bytes 00 01 02 ff.
  relay.queuePollBody(R"([{"uuid": "e1", "method": "post", "path": "github", "body": "AAEC/w==",
      "body_encoding": "base64", "headers": {"X-Hub-Signature-256": "sha256=1"}, "query_params": {"a": "2"},
      "content_type": "application/octet-stream"}])");
  relay.queuePollBody(R"({"events": [{"uuid": "e2", "method": "PUT", "path": "/ignored", "body": "hi"}],
      "forward_url": ")" +
                      supplied.url("/fwd?k=v") + R"("})");

  RedirectRun run;
  run.start(relay.url(), local.url("/hooks/?a=1&b=3"), {"r/1"});
  ASSERT_TRUE(relay.waitForAcks(2, 20s)) << run.log();
  // The relay's own line shows the acknowledgement was answered.
  ASSERT_TRUE(run.waitForLog("Forwarded PUT e2 -> 500", 10s)) << run.log();

  const auto replayed = local.requests().at(0);
  EXPECT_EQ(replayed.method, "POST");
  EXPECT_EQ(replayed.path, "/hooks/github");
  EXPECT_EQ(replayed.query, "a=2&b=3");
  EXPECT_EQ(replayed.body, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(replayed.header("X-Hub-Signature-256"), "sha256=1");
  EXPECT_EQ(replayed.header("Content-Type"), "application/octet-stream");
  const auto forwarded = supplied.requests().at(0);
  EXPECT_EQ(forwarded.method, "PUT");
  EXPECT_EQ(forwarded.path, "/fwd");
  EXPECT_EQ(forwarded.query, "k=v");
  EXPECT_EQ(forwarded.body, "hi");

  const auto acks = relay.acks();
  EXPECT_EQ(acks[0].redirect, "r%2F1");
  EXPECT_EQ(acks[0].event, "e1");
  auto first = ackBody(acks[0]);
  EXPECT_EQ(first["local_status_code"], 201);
  EXPECT_EQ(first["local_response_body"], "created");
  EXPECT_FALSE(first.contains("error_message"));
  EXPECT_EQ(first["forwarded_at"].get<std::string>().size(), 20u);
  auto second = ackBody(acks[1]);
  EXPECT_EQ(second["local_status_code"], 500);
  EXPECT_EQ(second["local_response_body"], std::string(1024, 'e') + "... [truncated, total 2000 bytes]");

  EXPECT_EQ(run.interrupt(), 0);
  const std::string log = run.log();
  EXPECT_NE(log.find("Polling redirect r/1 -> " + local.url("/hooks/") + " (interval 200ms)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Forwarded POST e1 -> 201"), std::string::npos) << log;
  EXPECT_NE(log.find("Forwarded PUT e2 -> 500"), std::string::npos) << log;
  EXPECT_NE(log.find("[poll] using server-supplied forward_url for this batch"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopping (totals: 2 forwarded, 0 failed)"), std::string::npos) << log;
  EXPECT_EQ(log.find("a=1&b=3"), std::string::npos) << "a query string reached the log:\n" << log;
}

TEST(HookRedirect, FailedReplaysAreAcknowledgedAndNeverSentElsewhere) {
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.status = 200});
  fakes::FakeRelayService relay;
  relay.queuePollBody(R"({"events": [{"uuid": "e1", "method": "POST", "body": "secret"}],
      "forward_url": "file:///etc/passwd"})");
  relay.queuePollBody(R"([{"uuid": "e2", "method": "GE T"}])");

  RedirectRun run;
  run.start(relay.url(), local.url("/"), {"r1", "--metrics-interval", "100ms"});
  ASSERT_TRUE(relay.waitForAcks(2, 20s)) << run.log();
  ASSERT_TRUE(run.waitForLog("Forward failed for e2", 10s)) << run.log();
  EXPECT_EQ(run.interrupt(), 0);

  EXPECT_EQ(local.requestCount(), 0u);
  const auto acks = relay.acks();
  auto first = ackBody(acks[0]);
  EXPECT_EQ(first["local_status_code"], 0);
  EXPECT_EQ(first["error_message"], "forward URL must be an http or https URL with a host");
  EXPECT_EQ(ackBody(acks[1])["error_message"], "build request: net/http: invalid method \"GE T\"");
  const std::string log = run.log();
  EXPECT_NE(log.find("Forward failed for e1: forward URL must be an http or https URL with a host"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Stopping (totals: 0 forwarded, 2 failed)"), std::string::npos) << log;
  EXPECT_NE(log.find(" failed (last 100ms)"), std::string::npos) << log;
}

TEST(HookRedirect, LogLinesCarryNoUserInformationOrQuery) {
  fakes::FakeRelayService relay;
  relay.queuePollBody(R"([{"uuid": "e1", "method": "POST", "path": "/p", "uri": "/p?sig=private"}])");
  RedirectRun run;
  // Port 1 on the loopback refuses connections.
  run.start(relay.url(), "http://someone:pass@127.0.0.1:1/in?token=private", {"r1"});
  ASSERT_TRUE(relay.waitForAcks(1, 20s)) << run.log();
  ASSERT_TRUE(run.waitForLog("Forward failed for e1", 10s)) << run.log();
  EXPECT_EQ(run.interrupt(), 0);
  const std::string log = run.log();
  EXPECT_NE(log.find("Forward failed for e1: Post"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:1/in/p"), std::string::npos) << log;
  for (const char* secret : {"private", "someone", "pass"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log:\n" << log;
  }
  EXPECT_NE(ackBody(relay.acks()[0])["error_message"].get<std::string>().find("connection refused"), std::string::npos);
}

TEST(HookRedirect, UserInformationOfTheTargetIsNeverSentBack) {
  struct Case {
    const char* name;
    std::string localTarget;
    std::string wantError;  // the acknowledgement's error_message, or how it ends
  };
  // Port 1 on the loopback refuses connections.
  const std::string cutShort =
      "invalid local target: parse \"http://127.0.0.1:1/\": no host and port before a later '@': percent-encode "
      "'/', '?' and '#' in user information";
  const Case cases[] = {
      {"a bare token", "http://TOKEN-7f3a9c01@127.0.0.1:1/",
       "Post \"http://127.0.0.1:1/p\": dial tcp 127.0.0.1:1: connect: connection refused"},
      {"a user and password", "http://someone:pa55w0rd-x@127.0.0.1:1/",
       "Post \"http://127.0.0.1:1/p\": dial tcp 127.0.0.1:1: connect: connection refused"},
      {"a target that does not parse", "http://TOKEN-7f3a9c01@127.0.0.1:x/",
       "invalid local target: parse \"http://127.0.0.1:x/\": invalid port \":x\" after host"},
      // A raw '/', '?' or '#' in the password ends the authority early; no
      // part of what comes before the last '@' is quoted.
      {"a password holding '/'", "http://someone:pa55w0rd-x/pa55-tail@127.0.0.1:1/", cutShort},
      {"a password holding '?'", "http://someone:pa55w0rd-x?pa55-tail@127.0.0.1:1/", cutShort},
      {"a password holding '#'", "http://someone:pa55w0rd-x#pa55-tail@127.0.0.1:1/", cutShort},
      // Mistyped without "://": nothing before the last '@' is shown either.
      {"one slash", "http:/someone:pa55w0rd-x@127.0.0.1:1/",
       "Post \"http://127.0.0.1:1/p\": http: no Host in request URL"},
      {"backslashes", "http:\\\\someone:pa55w0rd-x@127.0.0.1:1/",
       "Post \"http:\\\\\\\\127.0.0.1:1/\": http: no Host in request URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeRelayService relay;
    relay.queuePollBody(R"([{"uuid": "e1", "method": "POST", "path": "/p"}])");
    RedirectRun run;
    run.start(relay.url(), c.localTarget, {"r1"});
    ASSERT_TRUE(relay.waitForAcks(1, 20s)) << run.log();
    EXPECT_EQ(run.interrupt(), 0);
    EXPECT_EQ(ackBody(relay.acks()[0])["error_message"], c.wantError);
    const std::string log = run.log();
    for (const char* secret : {"TOKEN-7f3a9c01", "someone", "pa55w0rd-x", "pa55-tail"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log:\n" << log;
    }
  }
}

TEST(HookRedirect, LoopbackInEverySpellingIsReachedDirectlyWhateverTheProxyVariables) {
  // A proxy that answers every request itself and records it: a poll it
  // carried would fail, and a replay it carried would hand it the body,
  // the signature and the target's credentials.
  fakes::HttpServer proxy;
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.status = 202, .body = "direct"});
  const std::string port = std::to_string(local.port());
  // The local server listens on 127.0.0.1 alone: another address of this
  // host refuses, and says so from a direct dial.
  const auto refused = [&](const std::string& host) {
    return "Post \"http://" + host + ":" + port + "/in\": dial tcp " + host + ":" + port +
           ": connect: connection refused";
  };
  struct Case {
    std::string host;
    std::string wantError;  // empty: the local server answered
  };
  const std::vector<Case> cases = {
      {"localhost", ""},
      {"localhost.", ""},
      {"LocalHost.", ""},
      {"0.0.0.0", ""},
      {"[::ffff:127.0.0.1]", ""},
      {"[::ffff:0.0.0.0]", ""},
      {"127.0.0.2", refused("127.0.0.2")},
      {"[::]", refused("[::]")},
  };
  // The first is the local target; each other comes as a batch's forward URL.
  fakes::FakeRelayService relay;
  const auto event = [](size_t i) {
    return R"({"uuid": "e)" + std::to_string(i) +
           R"(", "method": "POST", "path": "/p", "body": "secret-body", "headers": {"X-Hub-Signature-256": "sha256=1"}})";
  };
  relay.queuePollBody("[" + event(0) + "]");
  for (size_t i = 1; i < cases.size(); ++i) {
    relay.queuePollBody(R"({"events": [)" + event(i) + R"(], "forward_url": "http://user:pw@)" + cases[i].host + ":" +
                        port + R"(/in"})");
  }
  RedirectRun run;
  run.start(relay.url(), "http://user:pw@" + cases[0].host + ":" + port + "/in", {"r1"},
            {{"http_proxy", proxy.url()},
             {"HTTP_PROXY", proxy.url()},
             {"https_proxy", proxy.url()},
             {"all_proxy", proxy.url()},
             {"no_proxy", "example.com"},
             {"NO_PROXY", std::nullopt}});
  ASSERT_TRUE(relay.waitForAcks(cases.size(), 30s)) << run.log();
  EXPECT_EQ(run.interrupt(), 0);
  EXPECT_EQ(proxy.requestCount(), 0u);
  const auto acks = relay.acks();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].host);
    const auto ack =
        std::ranges::find_if(acks, [&](const fakes::RelayAck& a) { return a.event == "e" + std::to_string(i); });
    ASSERT_NE(ack, acks.end());
    const auto body = ackBody(*ack);
    if (cases[i].wantError.empty()) {
      EXPECT_EQ(body["local_status_code"], 202) << ack->body;
    } else {
      EXPECT_EQ(body["error_message"], cases[i].wantError) << ack->body;
    }
  }
  const auto replayed = local.requests();
  ASSERT_EQ(replayed.size(), 6u);
  for (const auto& r : replayed) EXPECT_EQ(r.body, "secret-body");
}

TEST(HookRedirect, HugeIntervalsWaitWithoutOverflowUntilInterrupted) {
  fakes::FakeRelayService relay;
  RedirectRun run;
  run.start(relay.url(), "http://127.0.0.1:1/",
            {"r1", "--poll-interval", "2562047h", "--metrics-interval", "2562047h"});
  ASSERT_TRUE(run.waitForLog("Polling redirect r1", 10s)) << run.log();
  EXPECT_EQ(run.interrupt(), 0);
  EXPECT_NE(run.log().find("Stopping (totals: 0 forwarded, 0 failed)"), std::string::npos) << run.log();
  EXPECT_EQ(relay.polls().size(), 0u);
}

TEST(HookRedirect, AcknowledgementFailuresAreNumberedAndRetried) {
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.status = 200});
  fakes::FakeRelayService relay;
  relay.queuePollBody(R"([{"uuid": "e1", "method": "POST"}])");
  relay.queuePollBody(R"([{"uuid": "e2", "method": "POST"}])");
  relay.queueAckStatuses({503, 503});

  RedirectRun run;
  run.start(relay.url(), local.url("/"), {"r1", "--ack-retries", "1"});
  ASSERT_TRUE(relay.waitForAcks(3, 20s)) << run.log();
  ASSERT_TRUE(run.waitForLog("Forwarded POST e2 -> 200", 10s)) << run.log();
  EXPECT_EQ(run.interrupt(), 0);

  const std::string log = run.log();
  EXPECT_NE(
      log.find("Acknowledge attempt 1/2 failed for e1: api POST /api/app/hook/redirects/r1/events/e1/acknowledge: "
               "503 Service Unavailable"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Acknowledge attempt 2/2 failed for e1"), std::string::npos) << log;
  EXPECT_NE(log.find("Acknowledge failed for e1 after 2 attempts: api POST"), std::string::npos) << log;
  EXPECT_NE(log.find("Forwarded POST e2 -> 200"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopping (totals: 2 forwarded, 0 failed)"), std::string::npos) << log;
}

TEST(HookRedirect, InterruptDuringTheBackOffEndsAtOnceWithoutTotals) {
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.status = 200});
  fakes::FakeRelayService relay;
  relay.queuePollBody(R"([{"uuid": "e1", "method": "POST"}, {"uuid": "e2", "method": "POST"}])");
  relay.queueAckStatuses(std::deque<int>(30, 503));

  RedirectRun run;
  run.start(relay.url(), local.url("/"), {"r1", "--ack-retries", "30"});
  ASSERT_TRUE(relay.waitForAcks(4, 30s)) << run.log();
  EXPECT_EQ(run.interrupt(), 0);
  const std::string log = run.log();
  EXPECT_EQ(log.find("Stopping (totals:"), std::string::npos) << log;
  // The rest of the batch is left to the platform.
  EXPECT_EQ(local.requestCount(), 1u);
  EXPECT_EQ(log.find("for e2"), std::string::npos) << log;
}

TEST(HookRedirect, WithoutRetriesEachAcknowledgementIsTriedOnce) {
  fakes::HttpServer local;
  local.on("*", "*", fakes::Reply{.status = 200});
  fakes::FakeRelayService relay;
  relay.queuePollBody(R"([{"uuid": "e1"}])");
  relay.queueAckStatuses({500});

  RedirectRun run;
  run.start(relay.url(), local.url("/"), {"r1", "--ack-retries", "0", "--metrics-interval", "0"});
  ASSERT_TRUE(relay.waitForAcks(1, 20s)) << run.log();
  ASSERT_TRUE(run.waitForLog("Acknowledge failed for e1 after 1 attempts", 10s)) << run.log();
  EXPECT_EQ(run.interrupt(), 0);
  const std::string log = run.log();
  EXPECT_NE(log.find("Acknowledge attempt 1/1 failed for e1"), std::string::npos) << log;
  EXPECT_NE(log.find("Acknowledge failed for e1 after 1 attempts"), std::string::npos) << log;
  EXPECT_EQ(relay.acks().size(), 1u);
  EXPECT_EQ(log.find("[metrics]"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopping (totals: 1 forwarded, 0 failed)"), std::string::npos) << log;
}

}  // namespace

namespace {

// A PUT redirected with 303 lands as a GET without its body, and a target
// whose body stalls after the headers is acknowledged with its status and
// what it sent.
TEST(HookRedirect, RedirectedAndBrokenOffAnswersAreDelivered) {
  fakes::HttpServer local;
  local.on("PUT", "/hooks/old", fakes::Reply::redirect(303, "/hooks/new"));
  local.on("*", "/hooks/new", fakes::Reply{.status = 200, .body = "moved"});
  local.on("POST", "/hooks/stall", fakes::Reply{.status = 202, .body = "part", .stall = fakes::Stall::InBody});
  // The forward timeout ends the stalled body, but it also bounds the first
  // event's two exchanges and the second's head and first bytes: short
  // first, longer each time a loaded machine delivered them too late.
  const std::pair<const char*, std::chrono::seconds> timeouts[] = {{"300ms", 1s}, {"3s", 3s}, {"30s", 30s}};
  for (const auto& [timeout, length] : timeouts) {
    SCOPED_TRACE(timeout);
    fakes::FakeRelayService relay;
    relay.queuePollBody(R"([{"uuid": "e1", "method": "PUT", "path": "old", "body": "payload"},
        {"uuid": "e2", "method": "POST", "path": "stall", "body": "x"}])");
    const size_t before = local.requestCount();

    RedirectRun run;
    run.start(relay.url(), local.url("/hooks/"), {"r1", "--forward-timeout", timeout});
    ASSERT_TRUE(relay.waitForAcks(2, length + 20s)) << run.log();
    // The relay has the acknowledgement before the command has its answer.
    ASSERT_TRUE(testkit::eventually([&] {
      const std::string log = run.log();
      return log.find("Forwarded POST e2 -> ") != std::string::npos ||
             log.find("Forward failed for e2") != std::string::npos;
    })) << run.log();
    EXPECT_EQ(run.interrupt(), 0);

    const auto acks = relay.acks();
    auto moved = ackBody(acks[0]);
    auto broken = ackBody(acks[1]);
    const bool late =
        moved.contains("error_message") || broken.contains("error_message") || broken["local_response_body"] != "part";
    if (late && length != timeouts[std::size(timeouts) - 1].second) continue;

    const auto requests = local.requests();
    ASSERT_GE(requests.size(), before + 3);
    EXPECT_EQ(requests[before + 1].method, "GET");
    EXPECT_EQ(requests[before + 1].path, "/hooks/new");
    EXPECT_EQ(requests[before + 1].body, "");
    EXPECT_EQ(moved["local_status_code"], 200);
    EXPECT_EQ(moved["local_response_body"], "moved");
    EXPECT_EQ(broken["local_status_code"], 202);
    EXPECT_EQ(broken["local_response_body"], "part");
    EXPECT_FALSE(broken.contains("error_message"));
    EXPECT_NE(run.log().find("totals: 2 forwarded, 0 failed"), std::string::npos) << run.log();
    break;
  }
}

}  // namespace
