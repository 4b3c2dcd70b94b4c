// The vw commands over a fixture definitions repository: the lines they
// print, what they send, and their exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "remote_fixture.h"

namespace {

using fakes::FakeState;
using fakes::Json;
using fakes::WorkflowScript;

// Lays out a definitions repository under tmp with two copies of three definitions. Their ids
// differ by directory, alpha in definitions/ and defs-alpha in defs/, so a test can tell from the
// data sent which directory a command read.
class VWCommands : public testcmd::RemoteCommandTest {
 protected:
  void SetUp() override {
    RemoteCommandTest::SetUp();
    put("catalog.json", R"({"definitions_path":"defs","definitions":["alpha","beta","gamma"]})");
    for (const char* name : {"alpha", "beta", "gamma"}) {
      put(std::string("definitions/") + name + "/definition.json", std::string(R"({"id":")") + name + R"("})");
      put(std::string("defs/") + name + "/definition.json", std::string(R"({"id":"defs-)") + name + R"("})");
    }
    // The active map and the repo section feed plan and import. Tests that need other contents
    // overwrite the file with put.
    put("manifest.json", R"({"repo":{"github_connection_uuid":"c-1","repository":"o/n","ref":"main"},)"
                         R"("active":{"alpha":"2"}})");
  }

  // Writes a file at a path relative to the repository and creates the missing parent directories
  // first, so a test can add nested files such as empty/catalog.json in one call.
  void put(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root(rel)).parent_path());
    testkit::writeFile(root(rel), content);
  }
  // With no argument this is the repository itself, without a trailing slash; root("catalog.json")
  // is the file in it.
  std::string root(const std::string& rel = "") const { return tmp.join("repo") + (rel.empty() ? "" : "/" + rel); }

  // Puts --dir ahead of the given arguments. A test can still pass its own --dir later in the
  // list, and that later value is the one used.
  testcmd::CommandRun vw(std::vector<std::string> args) {
    args.insert(args.begin(), {"vw", "--dir", root()});
    return run(args);
  }
};

// A definition that fails validation doesn't stop the run: gamma is still checked after beta, and
// the failures are counted at the end. That makes the exit code 1 and sends the summary to
// standard error.
TEST_F(VWCommands, ValidatePrintsEachDefinitionAndCountsFailures) {
  WorkflowScript validate;
  // The answer depends on the id inside the definition that was sent, so the printed lines also
  // prove that each name went out with its own content.
  validate.respond = [](const Json& data) {
    const std::string id = data["definition"]["id"];
    if (id == "beta") {
      return std::vector<FakeState>{
          {"completed", true, "success", Json{{"passed", false}, {"errors", {"no start", "loop"}}}}};
    }
    // The second repair tests incomplete data: the missing step_name and param print as <nil>, and
    // candidates, being a string and not a list, counts as 0.
    return std::vector<FakeState>{
        {"completed", true, "success",
         Json{
             {"passed", true},
             {"warnings", {"slow"}},
             {"repairs", {{{"step_name", "s1"}, {"param", "p"}, {"candidates", {"a", "b"}}}, {{"candidates", "x"}}}}}}};
  };
  api.script("composition.validate", validate);
  auto r = vw({"validate", "--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "✓ alpha — valid\n"
            "    warn:  slow\n"
            "    fix:   step s1 param p (2 candidate(s))\n"
            "    fix:   step <nil> param <nil> (0 candidate(s))\n"
            "✗ beta — 2 error(s)\n"
            "    error: no start\n"
            "    error: loop\n"
            "✓ gamma — valid\n"
            "    warn:  slow\n"
            "    fix:   step s1 param p (2 candidate(s))\n"
            "    fix:   step <nil> param <nil> (0 candidate(s))\n");
  EXPECT_EQ(r.err, "Error: 1 of 3 definition(s) failed validation\n");
  // validate reads definitions/, whatever the catalog says.
  const auto starts = api.starts("composition.validate");
  ASSERT_EQ(starts.size(), 3u);
  // The id is alpha and not defs-alpha, although the catalog names defs as its path.
  EXPECT_EQ(testcmd::unordered(starts[0].initialData),
            testcmd::unordered(
                Json{{"organization_uuid", "org-1"}, {"definition", {{"id", "alpha"}}}, {"include_dry_run", false}}));
  EXPECT_EQ(starts[0].triggeredBy, "sabrel");

  api.script("composition.validate", WorkflowScript::completed(Json{{"passed", true}}));
  // A single target uses the same summary as --all, with a count of 1. On success the summary goes
  // to standard output.
  r = vw({"validate", "--target", "gamma", "--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ gamma — valid\nAll 1 definition(s) valid.\n");
  EXPECT_EQ(api.starts("composition.validate").back().initialData["include_dry_run"], true);
}

// An unreadable file ends the run at once, unlike a failed validation. alpha has been printed by
// then, gamma is not reached, and the code is 10 instead of 1.
TEST_F(VWCommands, ValidateStopsAtTheFirstUnreadableDefinition) {
  api.script("composition.validate", WorkflowScript::completed(Json{{"passed", true}}));
  std::filesystem::remove(root("definitions/beta/definition.json"));
  auto r = vw({"validate", "--all"});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.out, "✓ alpha — valid\n");
  EXPECT_EQ(r.err,
            "Error: load beta: open " + root("definitions/beta/definition.json") + ": no such file or directory\n");

  // A target is the name of one directory under definitions/, so a name that contains a path is
  // refused by its form, before a missing file could be reported.
  r = vw({"validate", "--target", "../catalog.json"});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.err,
            "Error: load ../catalog.json: invalid definition name \"../catalog.json\": want a plain "
            "directory name\n");
}

// A hostile repository must not get a file from elsewhere on the machine
// uploaded, by the catalog's path or by a link.
TEST_F(VWCommands, DefinitionsOutsideTheRepositoryAreNeverSent) {
  // The outside copy has the layout that a definitions_path would need, so the first plan fails
  // because of where the file is and not because it is absent.
  testkit::writeFile(tmp.join("secret.json"), R"({"secret":"host"})");
  std::filesystem::create_directories(tmp.join("outside/alpha"));
  std::filesystem::copy_file(tmp.join("secret.json"), tmp.join("outside/alpha/definition.json"));
  api.script("composition.plan", WorkflowScript::completed(Json{{"plan", Json::array()}}));
  api.script("composition.validate", WorkflowScript::completed(Json{{"passed", true}}));
  const std::string outside = ": file is outside the repository " + root() + "\n";

  // The path climbs out of the repository. The error shows it resolved, as outside/alpha under
  // tmp, without the ".." part.
  put("catalog.json", R"({"definitions_path":"../outside","definitions":["alpha"]})");
  auto r = vw({"plan"});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.err, "Error: load definitions: " + tmp.join("outside/alpha/definition.json") + outside);

  // Without definitions_path the catalog falls back to definitions/, where beta is now a link to a
  // file outside. The path looks fine as text, so the link has to be followed to notice it, and
  // the error names the link and not its target.
  put("catalog.json", R"({"definitions":["alpha","beta"]})");
  std::filesystem::remove(root("definitions/beta/definition.json"));
  std::filesystem::create_symlink(tmp.join("secret.json"), root("definitions/beta/definition.json"));
  r = vw({"plan"});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.err, "Error: load definitions: " + root("definitions/beta/definition.json") + outside);
  r = vw({"validate", "--all"});
  EXPECT_EQ(r.code, 10);
  EXPECT_EQ(r.err, "Error: load beta: " + root("definitions/beta/definition.json") + outside);
  // plan loads the definitions before it sends anything, so one bad file means no request at all.
  // validate sends them one by one, so alpha may have gone out before beta was refused; the loop
  // checks that nothing else did.
  EXPECT_TRUE(api.starts("composition.plan").empty());
  for (const auto& start : api.starts("composition.validate")) {
    EXPECT_EQ(start.initialData["definition"], (Json{{"id", "alpha"}}));
  }
}

// With the configuration broken, a message about flags or files shows that the check ran before
// the configuration was loaded. The text matters more than the code here, because a configuration
// error exits with 10 too.
TEST_F(VWCommands, LocalRefusalsComeBeforeTheConfiguration) {
  breakConfiguration();
  put("empty/catalog.json", R"({"definitions":[]})");
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string err;
  };
  // Wrong or missing flags exit with 2, unreadable or empty local files with 10. In the last row
  // the manifest is a file without a repo section, and a connection without a repository doesn't
  // identify one.
  const Case cases[] = {
      {{"validate"}, 2, "Error: specify exactly one of --target or --all\n"},
      {{"validate", "--target", "a", "--all"}, 2, "Error: specify exactly one of --target or --all\n"},
      {{"validate", "--all", "--dir", root("empty")}, 10, "Error: catalog.json lists no definitions\n"},
      {{"validate", "--all", "--dir", root("none")},
       10,
       "Error: load catalog.json: open " + root("none/catalog.json") + ": no such file or directory\n"},
      {{"promote"}, 2, "Error: --target is required\n"},
      {{"import", "--repo", "o/n", "--manifest", root("none.json")},
       10,
       "Error: load manifest: open " + root("none.json") + ": no such file or directory\n"},
      {{"import", "--manifest", root("defs/alpha/definition.json"), "--connection", "c-9"},
       2,
       "Error: repo identity required: --repo-uuid OR (--connection + --repo), or set manifest.repo\n"},
  };
  for (const auto& c : cases) {
    const auto r = vw(c.argv);
    EXPECT_EQ(r.code, c.code) << c.argv[0] << " " << (&c - cases);
    EXPECT_EQ(r.err, c.err) << c.argv[0] << " " << (&c - cases);
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(VWCommands, PlanReadsTheCatalogPathAndPrintsTheAnswer) {
  // The rows cover the gaps an answer may have: beta's current_version is null and gamma has no
  // versions at all, and both print a dash. The summary has no promote count, which prints as 0.
  api.script("composition.plan",
             WorkflowScript::completed(Json{{"plan",
                                             {{{"name", "alpha"},
                                               {"action", "update"},
                                               {"current_version", 2},
                                               {"current_status", "active"},
                                               {"next_version", 3}},
                                              {{"name", "beta"},
                                               {"action", "create"},
                                               {"current_version", nullptr},
                                               {"next_version", 1},
                                               {"errors", {"bad step"}}},
                                              {{"name", "gamma"}, {"action", "no_op"}}}},
                                            {"summary", {{"create", 1}, {"update", 1}, {"no_op", 1}, {"error", 1}}}}));
  auto r = vw({"plan"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "update     alpha                                    (current v2/active → next v3)\n"
            "create     beta                                     (current — → next v1)\n"
            "    error: bad step\n"
            "no_op      gamma                                    (current — → next —)\n"
            "\nPlan: 1 create, 1 update, 0 promote, 1 no-op, 1 error\n");
  const Json sent = api.starts("composition.plan").back().initialData;
  // The id is defs-beta, so plan follows the catalog's definitions_path where validate does not.
  EXPECT_EQ(sent["definitions"][1], (Json{{"name", "beta"}, {"definition", {{"id", "defs-beta"}}}}));
  EXPECT_EQ(sent["active"], (Json{{"alpha", "2"}}));

  // A manifest that does not decode is named and left out; an empty active
  // map is not sent either.
  put("manifest.json", R"({"active":{"alpha":2}})");
  r = vw({"plan"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "warning: manifest " + root("manifest.json") + " ignored: " + root("manifest.json") +
                       ": json: cannot unmarshal number into Go struct field Manifest.active of type string\n");
  EXPECT_FALSE(api.starts("composition.plan").back().initialData.contains("active"));
  put("manifest.json", R"({"active":{}})");
  r = vw({"plan"});
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(api.starts("composition.plan").back().initialData.contains("active"));
}

// Covers both ways to name the repository: a connection with a repository name, taken from the
// manifest here, and a repository uuid given as a flag.
TEST_F(VWCommands, ImportSendsTheManifestAndPrintsTheImported) {
  api.script("composition.import",
             WorkflowScript::completed(Json{{"imported", {{{"name", "alpha"}, {"version", 3}, {"status", "draft"}}}},
                                            {"activated", {"alpha", "beta"}},
                                            {"repo", {{"owner", "o"}, {"name", "n"}, {"ref", "main"}}},
                                            {"summary", {{"imported", 1}}}}));
  // --release becomes activate true, and --ref replaces the manifest's main with v1. The printed
  // o/n@main still says main because that line is built from the server's answer.
  auto r = vw({"import", "--release", "--ref", "v1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  alpha                                    v3  draft\n"
            "Imported 1 definition(s) from o/n@main; activated 2: [alpha beta]\n");
  // The repo section isn't sent inside manifest but as separate fields beside it, and the missing
  // definitions_path is filled in as "definitions".
  EXPECT_EQ(testcmd::unordered(api.starts("composition.import").back().initialData),
            testcmd::unordered(Json{{"organization_uuid", "org-1"},
                                    {"manifest", {{"definitions_path", "definitions"}, {"active", {{"alpha", "2"}}}}},
                                    {"activate", true},
                                    {"github_connection_uuid", "c-1"},
                                    {"repository", "o/n"},
                                    {"ref", "v1"}}));

  // This manifest has no active map, which is sent as null, and its definitions list is passed on.
  // With --repo-uuid the uuid takes the place of the connection, repository and ref fields.
  put("bare.json", R"({"definitions_path":"wf","definitions":["a"]})");
  // A default script gives an answer without the fields import prints, so each prints as <nil> and
  // the activated part is left out, still with exit code 0.
  api.script("composition.import", WorkflowScript{});
  r = vw({"import", "--manifest", root("bare.json"), "--repo-uuid", "r-1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Imported <nil> definition(s) from <nil>/<nil>@<nil>\n");
  EXPECT_EQ(
      testcmd::unordered(api.starts("composition.import").back().initialData),
      testcmd::unordered(Json{{"organization_uuid", "org-1"},
                              {"manifest", {{"definitions_path", "wf"}, {"active", nullptr}, {"definitions", {"a"}}}},
                              {"activate", false},
                              {"github_repository_uuid", "r-1"}}));
}

TEST_F(VWCommands, PromoteChoosesTheVersionAndReportsTheActivation) {
  // The versions are listed as 1, 3, 2, so taking the last entry would give c-v2. Without
  // --version the highest number must win, which is c-v3.
  api.script("data.composition.list",
             WorkflowScript::completed(Json{{"compositions",
                                             {{{"composition_uuid", "c-v1"}, {"version", 1}},
                                              {{"composition_uuid", "c-v3"}, {"version", 3}},
                                              {{"composition_uuid", "c-v2"}, {"version", 2}}}}}));
  api.script(
      "composition.activate",
      WorkflowScript::completed(Json{{"status", "active"}, {"validation_passed", true}, {"workflow_type", "wf.x"}}));
  auto r = vw({"promote", "--target", "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✓ x is now active (wf.x)\n");
  EXPECT_EQ(api.starts("data.composition.list").back().initialData,
            (Json{{"name", "x"}, {"organization_uuid", "org-1"}}));
  EXPECT_EQ(api.starts("composition.activate").back().initialData["composition_uuid"], "c-v3");

  r = vw({"promote", "--target", "x", "--version", "2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(api.starts("composition.activate").back().initialData["composition_uuid"], "c-v2");

  // A version that isn't in the list is refused before activation, so the count of activations
  // stays at the 2 made by the runs above.
  r = vw({"promote", "--target", "x", "--version", "5"});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.err, "Error: composition \"x\" has no version 5\n");
  EXPECT_EQ(api.starts("composition.activate").size(), 2u);

  // The call itself succeeds but the status isn't active. That is reported as a refusal with its
  // validation errors and exit code 1, where a missing composition or version gives 12.
  api.script("composition.activate",
             WorkflowScript::completed(Json{{"status", "draft"}, {"validation_errors", {"e1", "e2"}}}));
  r = vw({"promote", "--target", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "✗ x not activated (status draft)\n    error: e1\n    error: e2\n");
  EXPECT_EQ(r.err, "Error: composition \"x\" did not activate\n");

  api.script("data.composition.list", WorkflowScript::completed(Json{{"compositions", Json::array()}}));
  r = vw({"promote", "--target", "y"});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.err, "Error: no composition named \"y\" for this organization\n");
}

// Pins how the reason for a failed plan is chosen. failure_reason comes before error, a null
// failure_reason is passed over in favour of validation_errors, printed as a Go slice, and data
// with neither leaves the bare message.
TEST_F(VWCommands, RemoteFailuresExitTwelve) {
  struct Case {
    FakeState state;
    std::string err;
  };
  const Case cases[] = {
      {{"failed", true, "failed", Json{{"error", "e"}, {"failure_reason", "quota"}}},
       "Error: composition.plan failed: quota\n"},
      {{"failed", true, "failed", Json{{"failure_reason", nullptr}, {"validation_errors", {"a", "b"}}}},
       "Error: composition.plan failed: [a b]\n"},
      {{"failed", true, "failed", Json{{"note", "x"}}}, "Error: composition.plan failed\n"},
      {{"completed", true, "success", Json{{"summary", {{"create", 1.5}}}}},
       "Error: json: cannot unmarshal number 1.5 into Go struct field PlanResult.summary of type int64\n"},
  };
  for (const auto& c : cases) {
    WorkflowScript script;
    script.states = {c.state};
    api.script("composition.plan", script);
    const auto r = vw({"plan"});
    EXPECT_EQ(r.code, 12) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Changes the identity to a user whose whoami answer has no organization_uuid. promote sends the
  // organization with its list request, so it has to stop here with 12. This follows the loop
  // because the plans above need the earlier identity.
  api.setMe(Json{{"principal_type", "user"}});
  api.script("identity.user.whoami", WorkflowScript::completed(Json{{"user", {{"user_uuid", "u"}}}}));
  const auto r = vw({"promote", "--target", "x"});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.err, "Error: whoami returned no organization_uuid (is the token valid?)\n");
}

}  // namespace
