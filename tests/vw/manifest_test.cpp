/*
 * Tests loading of definitions, manifests and catalogs from a repository directory. Each test lays
 * out a small tree in a temporary directory, calls the loader, and compares either the decoded
 * value or the exact error text, which includes the full path. Two of the tests cover the limits
 * on what can be reached: one through the definition's name, the other through the definitions
 * path and symbolic links.
 */
#include "vw/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace {

// Parent directories come first, since writeFile creates the file but no directories.
void put(const testkit::TempDir& root, const std::string& rel, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(root.join(rel)).parent_path());
  testkit::writeFile(root.join(rel), content);
}

TEST(DefinitionFiles, LoadDefinitionReadsOnlyPlainNamesBelowTheDefinitionsPath) {
  testkit::TempDir root;
  put(root, "definitions/a/definition.json", R"({"steps":[1.0],"name":"a"})");
  put(root, "defs/a/definition.json", R"({"from":"defs"})");
  put(root, "definitions/list/definition.json", "[]");
  // Lies at the root, one level above the definitions, where the name "../secret.json" would lead.
  put(root, "secret.json", R"({"secret":true})");
  struct Case {
    std::string path, name, want;  // want: the definition compactly, or the error
  };
  // An empty path stands for "definitions". The loaded text shows sorted keys but keeps 1.0 as
  // written, unlike ticket::generic. Names with a separator, "..", and the empty name get the name
  // error rather than an open error, and the message quotes them escaped, so a\b appears as a\\b.
  const Case cases[] = {
      {"", "a", R"({"name":"a","steps":[1.0]})"},
      {"defs", "a", R"({"from":"defs"})"},
      {"", "missing", "open " + root.join("definitions/missing/definition.json") + ": no such file or directory"},
      {"", "list",
       root.join("definitions/list/definition.json") +
           ": json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"", "..", "invalid definition name \"..\": want a plain directory name"},
      {"", "../secret.json", "invalid definition name \"../secret.json\": want a plain directory name"},
      {"", "/etc", "invalid definition name \"/etc\": want a plain directory name"},
      {"", "a\\b", "invalid definition name \"a\\\\b\": want a plain directory name"},
      {"", "", "invalid definition name \"\": want a plain directory name"},
  };
  for (const auto& c : cases) {
    auto got = vw::LoadDefinition(root.str(), c.path, c.name);
    // Folds success and failure into one string, so that a single column of the table can state
    // either.
    const std::string text = got ? base::json::encode(base::json::toValue(*got)).value_or("") : got.error().text();
    EXPECT_EQ(text, c.want) << c.name;
  }
}

// Definitions are uploaded as read: nothing outside the repository may be
// reached, by the definitions path or by a link, while links inside it work.
TEST(DefinitionFiles, LoadDefinitionStaysInsideTheRepository) {
  // The repository is a subdirectory here, so that "outside" can be its sibling within the same
  // temporary tree.
  testkit::TempDir top;
  put(top, "outside/a/definition.json", R"({"secret":true})");
  put(top, "repo/definitions/a/definition.json", R"({"id":"a"})");
  const std::string repo = top.join("repo");
  std::filesystem::create_directories(repo + "/definitions/out");
  // The definition file itself is a link that leaves the repository.
  std::filesystem::create_symlink(top.join("outside/a/definition.json"), repo + "/definitions/out/definition.json");
  std::filesystem::create_directories(repo + "/definitions/in");
  // A relative link resolves from its own directory: definitions/in/../a/definition.json is
  // definitions/a/definition.json, still inside.
  std::filesystem::create_symlink("../a/definition.json", repo + "/definitions/in/definition.json");
  // Here a directory is the link, so the definitions path looks harmless until it is resolved.
  std::filesystem::create_symlink(top.join("outside"), repo + "/linked");
  const std::string outside = ": file is outside the repository " + repo;
  struct Case {
    std::string path, name, want;
  };
  // For "../outside" the error shows the path with the dots folded away, while for links it shows
  // the path through the link, not the target.
  const Case cases[] = {
      {"../outside", "a", top.join("outside/a/definition.json") + outside},
      {"", "out", repo + "/definitions/out/definition.json" + outside},
      {"linked", "a", repo + "/linked/a/definition.json" + outside},
      // An absolute path is joined beneath the root like any other.
      {top.join("outside"), "a",
       "open " + repo + top.join("outside") + "/a/definition.json: no such file or directory"},
      {"", "in", R"({"id":"a"})"},
  };
  for (const auto& c : cases) {
    auto got = vw::LoadDefinition(repo, c.path, c.name);
    const std::string text = got ? base::json::encode(base::json::toValue(*got)).value_or("") : got.error().text();
    EXPECT_EQ(text, c.want) << c.path << " " << c.name;
  }
}

TEST(DefinitionFiles, ManifestAndCatalogDecodeLeniently) {
  testkit::TempDir root;
  // Unknown keys are ignored at the top level and inside repo. No definitions path is given, so
  // DefsPath falls back to "definitions".
  put(root, "manifest.json", R"({"repo":{"repository":"o/n","extra":1},"active":{"a":"2"},"unknown":true})");
  // Leniency stops at types: a version in active must be a string, so the number 2 fails the whole
  // load.
  put(root, "numbers.json", R"({"active":{"a":2}})");
  put(root, "catalog.json", R"({"definitions":["a","b"]})");
  auto manifest = vw::LoadManifest(root.join("manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->repo.repository, "o/n");
  EXPECT_EQ(manifest->DefsPath(), "definitions");
  EXPECT_EQ(manifest->active, (std::map<std::string, std::string>{{"a", "2"}}));
  auto numbers = vw::LoadManifest(root.join("numbers.json"));
  ASSERT_FALSE(numbers);
  EXPECT_EQ(numbers.error().text(), root.join("numbers.json") +
                                        ": json: cannot unmarshal number into Go struct field Manifest.active of type "
                                        "string");
  auto catalog = vw::LoadCatalog(root.str());
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->definitions, (std::vector<std::string>{"a", "b"}));
  // The catalog lists names without their files having to exist; collecting them is what fails,
  // here with the error for "a", the first name.
  auto collected = vw::CollectDefinitions(root.str(), "", catalog->definitions);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().text(),
            "open " + root.join("definitions/a/definition.json") + ": no such file or directory");
}

}  // namespace
