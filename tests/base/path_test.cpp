/*
 * Checks the lexical path functions (clean, join, rel, base, dir, splitList) and abs, which also
 * needs the working directory. Part of the expectations come from the testkit's reference vectors,
 * whose rows hold the inputs under "in" and either "out" or "err"; the rest are small tables of
 * edge cases. The last test changes the working directory of the whole process and has to put it
 * back.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/testkit.h"

namespace {

namespace filepath = base::filepath;

// Input i of a vector row; get() throws if the row holds something other than a string there.
std::string arg(const nlohmann::json& row, size_t i) { return row["in"][i].get<std::string>(); }

TEST(Path, BothCleansMatchTheirReferenceVectors) {
  const struct {
    const char* table;
    std::string (*clean)(std::string_view);
  } cleans[] = {{"filepath_clean", filepath::clean}, {"path_clean", base::slashpath::clean}};
  for (const auto& c : cleans) {
    for (const auto& row : testkit::vectors()[c.table]) {
      EXPECT_EQ(c.clean(arg(row, 0)), row["out"].get<std::string>()) << c.table << ": " << row.dump();
    }
  }
}

TEST(Filepath, JoinMatchesReferenceVectors) {
  for (const auto& row : testkit::vectors()["filepath_join"]) {
    const std::string want = row["out"];
    EXPECT_EQ(filepath::join({arg(row, 0), arg(row, 1)}), want) << row.dump();
  }
}

TEST(Filepath, RelMatchesReferenceVectors) {
  for (const auto& row : testkit::vectors()["filepath_rel"]) {
    auto got = filepath::rel(arg(row, 0), arg(row, 1));
    if (row.contains("err")) {
      // The fatal assertion ends the test before error() is read from a result that holds a value;
      // the other branch guards *got in the same way.
      ASSERT_FALSE(got) << row.dump();
      EXPECT_EQ(got.error().text(), row["err"].get<std::string>());
    } else {
      ASSERT_TRUE(got) << row.dump() << ": " << got.error().text();
      EXPECT_EQ(*got, row["out"].get<std::string>()) << row.dump();
    }
  }
}


// A ".." removes the name before it, and one with nothing left to remove stays, except at the
// root. So in "a/b/../../.." two of them cancel b and a, and the third remains, while "/.." is
// just "/". Names that merely contain dots, such as "..." and "..a", are ordinary.
TEST(Filepath, CleanEdgeCases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"..", ".."},           {"../..", "../.."},      {"a/b/../../..", ".."},
      {"/..", "/"},           {"abc/./../def", "def"}, {"./", "."},
      {"a/..", "."},          {"a/...", "a/..."},      {"..a/b", "..a/b"},
      {"///a//b///", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(filepath::clean(c.in), c.out) << c.in;
}

TEST(Filepath, JoinSkipsEmptyElements) {
  EXPECT_EQ(filepath::join({}), "");
  EXPECT_EQ(filepath::join({"", ""}), "");
  EXPECT_EQ(filepath::join({"", "", "a", "", "b"}), "a/b");
  EXPECT_EQ(filepath::join({"", "/"}), "/");
  // The joined text is cleaned as a whole: "a/b/c/../d" gives "a/b/d".
  EXPECT_EQ(filepath::join({"a", "b/c", "../d"}), "a/b/d");
}

// The result climbs out of what the base does not share with the target, then descends: from
// "a/b/c" to "a/x" only "a" is shared, so two steps up and "x" give "../../x". It is refused where
// the climb would need the name of a directory hidden behind "..", as from ".." to "a", or where
// one path is absolute and the other is not.
TEST(Filepath, RelClimbsAndRefuses) {
  struct Case {
    const char* base;
    const char* targ;
    const char* out;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b/c/d", "c/d"}, {"a/b/c", "a/x", "../../x"},  {".", "a/b", "a/b"},
      {".", "..", ".."},         {"a/b/c/d/", "a/b", "../.."}, {"..", ".", nullptr},
      {"../a", "../b", "../b"},  {"..", "a", nullptr},         {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},    {"/a", "b", nullptr},
  };
  for (const auto& c : cases) {
    auto got = filepath::rel(c.base, c.targ);
    if (!c.out) {
      ASSERT_FALSE(got) << c.base << " " << c.targ;
      EXPECT_EQ(got.error().text(),
                std::string("Rel: can't make ") + c.targ + " relative to " + c.base);
    } else {
      ASSERT_TRUE(got) << c.base << " " << c.targ << ": " << got.error().text();
      EXPECT_EQ(*got, c.out) << c.base << " " << c.targ;
    }
  }
}

TEST(Filepath, BaseAndDir) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"a", "a", "."},
      {"a/b/", "b", "a/b"},
      {"/a/b.tar.gz", "b.tar.gz", "/a"},
      {"a.d/b", "b", "a.d"},
      {"/x//y/../z.", "z.", "/x"},
      {".hidden", ".hidden", "."},
  };
  // Trailing slashes are dropped for base() but count for dir(), which cuts after the last slash
  // and cleans the rest: "a/b/" gives "b" and "a/b", and "/x//y/../z." leaves "/x//y/../", hence
  // "/x".
  for (const auto& c : cases) {
    EXPECT_EQ(filepath::base(c.in), c.base) << c.in;
    EXPECT_EQ(filepath::dir(c.in), c.dir) << c.in;
  }
}

TEST(Filepath, SplitListKeepsEmptyEntries) {
  using List = std::vector<std::string>;
  EXPECT_EQ(filepath::splitList(""), List{});
  EXPECT_EQ(filepath::splitList("a"), List{"a"});
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(filepath::splitList("/bin:/usr/bin"), (List{"/bin", "/usr/bin"}));
  // Three colons make four entries; the empty string above is the exception, giving no entry
  // instead of one empty one.
  EXPECT_EQ(filepath::splitList(":a::"), (List{"", "a", "", ""}));
}

TEST(Filepath, AbsResolvesAgainstWorkingDirectory) {
  EXPECT_TRUE(filepath::isAbs("/a"));
  EXPECT_FALSE(filepath::isAbs("a/b"));
  EXPECT_FALSE(filepath::isAbs(""));
  EXPECT_EQ(*filepath::abs("/a/../b/"), "/b");

  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(*filepath::abs("x/./y"), std::string(cwd) + "/x/y");
  EXPECT_EQ(*filepath::abs(""), cwd);
}

TEST(Filepath, AbsFailsWhenWorkingDirectoryIsGone) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  std::string gone;
  {
    // tmp is destroyed at the end of this block, which removes the directory while the process
    // still stands in it.
    testkit::TempDir tmp;
    gone = tmp.str();
    ASSERT_EQ(chdir(gone.c_str()), 0);
  }
  auto got = filepath::abs("x");
  // Go back before checking the result: a failed assertion returns from the test and would leave
  // later tests in a directory that is gone.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "getwd: no such file or directory");
}

}  // namespace
