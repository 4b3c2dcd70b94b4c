// The ticket commands through the command tree: the initial data each sends,
// what they print, and their exit codes.
#include <gtest/gtest.h>

#include "remote_fixture.h"

namespace {

using fakes::FakeState;
using fakes::Json;
using fakes::WorkflowScript;

class TicketCommands : public testcmd::RemoteCommandTest {};

// Runs a table of command lines and compares what the fake API received with the row's type, tag
// and data. The rows pair a bare command with one that sets its flags, so defaults such as limit
// 20 for search, 50 for transition-batch and 100 for scan-slo are pinned as well.
TEST_F(TicketCommands, EachCommandSendsItsInitialData) {
  testkit::writeFile(tmp.join("items.json"), R"([{"ticket_uuid":"t-9","to_status":"done"}])");
  // A file holding null is accepted as a batch: the items field is then sent as null, not as an
  // empty array and not left out.
  testkit::writeFile(tmp.join("null.json"), "null");
  // One command line with the workflow type, the triggeredBy tag and the initial data expected
  // from it. The data leaves out organization_uuid, which the loop adds to each row.
  struct Case {
    std::vector<std::string> argv;
    std::string type;
    std::string tag;
    Json data;
  };
  // A repeated --status and a comma-separated one must give the same array, and a flag that was
  // not given, such as --status or --resolution, leaves its key out instead of sending an empty
  // value.
  const Case cases[] = {
      {{"ticket", "search"},
       "ticket.search",
       "sabrel:ticket-search",
       Json{{"limit", 20}, {"sort", "priority"}, {"hydrate", false}}},
      {{"ticket", "search", "--status", "open", "--status", "closed", "--limit", "5", "--sort", "age", "--hydrate"},
       "ticket.search",
       "sabrel:ticket-search",
       Json{{"limit", 5}, {"sort", "age"}, {"hydrate", true}, {"status", {"open", "closed"}}}},
      {{"ticket", "search", "--status", "open,closed"},
       "ticket.search",
       "sabrel:ticket-search",
       Json{{"limit", 20}, {"sort", "priority"}, {"hydrate", false}, {"status", {"open", "closed"}}}},
      {{"ticket", "transition", "--ticket", "t-1", "--to-status", "done"},
       "ticket.transition",
       "sabrel:ticket-transition",
       Json{{"ticket_uuid", "t-1"}, {"to_status", "done"}}},
      {{"ticket", "transition", "--ticket", "t-1", "--to-status", "closed", "--resolution", "fixed", "--comment", "ok"},
       "ticket.transition",
       "sabrel:ticket-transition",
       Json{{"ticket_uuid", "t-1"}, {"to_status", "closed"}, {"resolution", "fixed"}, {"comment", "ok"}}},
      {{"ticket", "transition-batch", "--file", tmp.join("items.json"), "--limit", "7", "--dry-run"},
       "ticket.operator.transition-batch",
       "sabrel:ticket-transition-batch",
       Json{
           {"items", Json::array({{{"ticket_uuid", "t-9"}, {"to_status", "done"}}})}, {"limit", 7}, {"dry_run", true}}},
      {{"ticket", "transition-batch", "--file", tmp.join("null.json")},
       "ticket.operator.transition-batch",
       "sabrel:ticket-transition-batch",
       Json{{"items", nullptr}, {"limit", 50}, {"dry_run", false}}},
      {{"ticket", "scan-slo"},
       "audit.software-delivery-slo.scan-and-sync",
       "sabrel:ticket-scan-slo",
       Json{{"limit", 100}, {"trigger", "manual"}}},
      {{"ticket", "verify", "--ticket", "t-2"},
       "ticket.operator.verify",
       "sabrel:ticket-verify",
       Json{{"hydrate", false}, {"ticket_uuid", "t-2"}}},
      {{"ticket", "verify", "--ticket", "t-2", "--file", tmp.join("items.json"), "--hydrate"},
       "ticket.operator.verify",
       "sabrel:ticket-verify",
       Json{{"hydrate", true},
            {"ticket_uuid", "t-2"},
            {"items", Json::array({{{"ticket_uuid", "t-9"}, {"to_status", "done"}}})}}},
  };
  for (const auto& c : cases) {
    // The row's index is part of the label because several rows share a subcommand: the second
    // search row is reported as "search 1".
    const std::string name = c.argv[1] + " " + std::to_string(&c - cases);
    // The fake API keeps the starts of earlier rows, so the count is taken before the run. For the
    // third search row it is 2, and exactly 3 must be there afterwards.
    const size_t before = api.starts(c.type).size();
    const auto r = run(c.argv);
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    const auto starts = api.starts(c.type);
    // This has to stop the test, since back() below would be undefined on an empty list.
    ASSERT_EQ(starts.size(), before + 1) << name;
    Json want = c.data;
    want["organization_uuid"] = "org-1";
    // want gets organization_uuid as its last key, wherever the command puts it, so both sides go
    // through unordered before they are compared.
    EXPECT_EQ(testcmd::unordered(starts.back().initialData), testcmd::unordered(want)) << name;
    EXPECT_EQ(starts.back().triggeredBy, c.tag) << name;
  }
}

TEST_F(TicketCommands, PrintsTheStateDataSortedOrNull) {
  api.script("ticket.search", WorkflowScript::completed(Json{{"tickets", {{{"b", 1.0}, {"a", "x&y"}}}}, {"count", 1}}));
  auto r = run({"ticket", "search"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\n  \"count\": 1,\n  \"tickets\": [\n    {\n      \"a\": \"x\\u0026y\",\n      \"b\": 1\n    }\n  ]\n}\n");

  // Data that is absent or null prints null; data that is there but empty
  // prints as it is.
  const std::pair<const char*, const char*> states[] = {
      {R"({"workflow_id":"w","workflow_type":"ticket.transition","state_name":"completed","is_terminal":true})",
       "null\n"},
      {R"({"workflow_id":"w","workflow_type":"ticket.transition","state_name":"completed","state_data":null,)"
       R"("is_terminal":true})",
       "null\n"},
      {R"({"workflow_id":"w","workflow_type":"ticket.transition","state_name":"completed","state_data":{},)"
       R"("is_terminal":true})",
       "{}\n"},
  };
  // The answers are raw text served as the reply to the start request, which keeps a missing
  // state_data distinct from a null one. Each is already terminal and completed, so the command
  // exits 0 whatever the data is.
  for (const auto& [answer, want] : states) {
    WorkflowScript script;
    script.startReply = fakes::Reply::json(200, answer);
    api.script("ticket.transition", script);
    r = run({"ticket", "transition", "--ticket", "t", "--to-status", "s"});
    EXPECT_EQ(r.code, 0) << answer << ": " << r.err;
    EXPECT_EQ(r.out, want) << answer;
  }
}

TEST_F(TicketCommands, FailuresAndTheirExitCodes) {
  testkit::writeFile(tmp.join("object.json"), R"({"ticket_uuid":"t"})");
  WorkflowScript failed;
  // The data of a failed state ends up in the error message in Go's map notation: {"error":"nope"}
  // prints as map[error:nope], and the empty object scripted below as map[].
  failed.states = {FakeState{"failed", true, "failed", Json{{"error", "nope"}}}};
  api.script("ticket.search", failed);
  WorkflowScript failedEmpty;
  failedEmpty.states = {FakeState{"failed", true, "failed", Json::object()}};
  api.script("audit.software-delivery-slo.scan-and-sync", failedEmpty);
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string err;
  };
  // A --file of one space counts as missing. For verify either --ticket or --file is enough, but a
  // file must hold an array, so the single object in object.json is a decode error.
  const Case cases[] = {
      {{"ticket", "search"}, 1, "Error: ticket.search failed: map[error:nope]\n"},
      {{"ticket", "scan-slo"}, 1, "Error: audit.software-delivery-slo.scan-and-sync failed: map[]\n"},
      {{"ticket", "transition-batch"}, 1, "Error: --file is required\n"},
      {{"ticket", "transition-batch", "--file", " "}, 1, "Error: --file is required\n"},
      {{"ticket", "verify"}, 1, "Error: --ticket or --file is required\n"},
      {{"ticket", "verify", "--file", tmp.join("object.json")},
       1,
       "Error: decode tickets file: json: cannot unmarshal object into Go value of type "
       "[]map[string]json.RawMessage\n"},
      {{"ticket", "search", "extra"}, 1, "Error: unknown command \"extra\" for \"quarnel-sabrel ticket search\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.argv);
    EXPECT_EQ(r.code, c.code) << c.argv[1];
    EXPECT_EQ(r.err, c.err) << c.argv[1];
    // Standard output stays empty on failure, so a caller that parses it doesn't take an error for
    // a result.
    EXPECT_EQ(r.out, "") << c.argv[1];
  }
}

TEST_F(TicketCommands, BatchFileErrorsComeBeforeTheConfiguration) {
  testkit::writeFile(tmp.join("object.json"), R"({"ticket_uuid":"t"})");
  // With the configuration broken, an error that names the batch file shows that transition-batch
  // opens and decodes its file first. Those errors exit with 1, a configuration error with 10.
  breakConfiguration();
  auto r = run({"ticket", "transition-batch", "--file", tmp.join("absent.json")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: open " + tmp.join("absent.json") + ": no such file or directory\n");
  r = run({"ticket", "transition-batch", "--file", tmp.join("object.json")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: decode batch file: json: cannot unmarshal object")) << r.err;
  // The configuration comes before the verify file.
  r = run({"ticket", "verify", "--file", tmp.join("absent.json")});
  EXPECT_EQ(r.code, 10);
  EXPECT_TRUE(r.err.starts_with("Error: config: ")) << r.err;
  EXPECT_TRUE(api.starts().empty());
}

TEST_F(TicketCommands, NoTokenExitsElevenBeforeAnyRequest) {
  ::unsetenv("QUARNEL_API_KEY");
  // The missing token is found before anything is sent. The check below therefore looks at the
  // whole request list and not just at workflow starts.
  const auto r = run({"ticket", "search"});
  EXPECT_EQ(r.code, 11);
  EXPECT_TRUE(r.err.starts_with("Error: API token required.")) << r.err;
  EXPECT_TRUE(api.requests().empty());
}

// A key and a key file together are refused wherever each comes from; the
// message names both places and what takes each away (a variable cannot
// clear the file's key).
TEST_F(TicketCommands, AmbiguousKeysNameWhereEachCameFrom) {
  testkit::writeFile(tmp.join("token"), "tok\n", 0600);
  const std::string config = tmp.join("config.json");
  struct Case {
    std::string name;
    std::string file;  // config.json
    // An empty optional leaves the variable unset for the row, which is not the same as setting it
    // to an empty string.
    std::optional<std::string> key, keyFile;
    std::string want;
  };
  // In the last row the variable's key has replaced the file's key, so the message blames
  // QUARNEL_API_KEY and doesn't mention api_key in the file. The advice follows the source: unset
  // for a variable, remove for an entry in config.json.
  const Case cases[] = {
      {"file's key, variable's key file",
       R"({"api_key":"tok"})",
       std::nullopt,
       tmp.join("token"),
       "api_key in " + config + " and QUARNEL_API_KEY_FILE both give one; remove api_key from " + config +
           " or unset QUARNEL_API_KEY_FILE"},
      {"both in the file",
       R"({"api_key":"tok","api_key_file":")" + tmp.join("token") + R"("})",
       std::nullopt,
       std::nullopt,
       "api_key in " + config + " and api_key_file in " + config + " both give one; remove api_key from " + config +
           " or remove api_key_file from " + config},
      {"both variables",
       "{}",
       "tok",
       tmp.join("token"),
       "QUARNEL_API_KEY and QUARNEL_API_KEY_FILE both give one; unset QUARNEL_API_KEY or unset QUARNEL_API_KEY_FILE"},
      {"variable's key over the file's, and the file's key file",
       R"({"api_key":"other","api_key_file":")" + tmp.join("token") + R"("})",
       "tok",
       std::nullopt,
       "QUARNEL_API_KEY and api_key_file in " + config + " both give one; unset QUARNEL_API_KEY or remove "
           "api_key_file from " + config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::writeFile(config, c.file, 0600);
    // The scope is one pass of the loop, so a variable set for one row can't leak into the next.
    // config.json is rewritten at the same path each time.
    testkit::ScopedEnv env({{"QUARNEL_CONFIG", config}, {"QUARNEL_API_KEY", c.key}, {"QUARNEL_API_KEY_FILE", c.keyFile}});
    const auto r = run({"ticket", "search"});
    EXPECT_EQ(r.code, 11);
    EXPECT_EQ(r.err, "Error: API token sources are ambiguous: " + c.want + "\n");
  }
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
