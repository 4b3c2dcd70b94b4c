// The placeholders that the Landlock helper and the bubblewrap forms make
// for missing private entries, on a real directory: made only where missing,
// empty and closed to everyone but root, removed only while still empty.
#include "base/placeholders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

TEST(Placeholders, StandInForMissingEntriesWhileTheyLast) {
  testkit::TempDir dir;
  testkit::writeFile(dir.join("present"), "kept\n");
  {
    auto made = base::Placeholders::in(dir.str());
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_FALSE(MUST(made->make("present")));
    EXPECT_TRUE(MUST(made->make("missing")));
    EXPECT_TRUE(MUST(made->make("emptied")));
    struct stat st {};
    ASSERT_EQ(::stat(dir.join("missing").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0u) << "a placeholder another user could fill";
    // Moving hands them over: the moved-from one removes nothing.
    base::Placeholders kept = std::move(*made);
    EXPECT_EQ(kept.made(), (std::vector<std::string>{"missing", "emptied"}));
    // Something put inside makes one more than a stand-in: it stays.
    testkit::writeFile(dir.join("missing/config"), "[core]\n");
  }
  EXPECT_EQ(testkit::readFile(dir.join("present")), "kept\n");
  EXPECT_EQ(testkit::readFile(dir.join("missing/config")), "[core]\n");
  EXPECT_FALSE(fs::exists(dir.join("emptied")));
}

TEST(Placeholders, ErrorsNameThePath) {
  testkit::TempDir dir;
  EXPECT_EQ(base::Placeholders::in(dir.join("gone")).error().text(),
            "open " + dir.join("gone") + ": no such file or directory");
  auto made = MUST(base::Placeholders::in(dir.str()));
  EXPECT_EQ(made.make("a/b").error().text(), "make " + dir.join("a/b") + ": no such file or directory");
}

}  // namespace
