// The store stays open for a serving runner's whole life while its file
// grows with every assignment: what the connection keeps of the file must
// not grow with it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "runner/state/store_fixture.h"

namespace {

using storetest::ctx;
using storetest::StoreFixture;

// Each claim is written, and read back later as recovery and the janitors
// do, so every page of the assignments table passes through the
// connection. Only SQLite's own allocations are counted.
TEST_F(StoreFixture, MemoryStaysFlatAsTheFileGrowsWithAssignments) {
  constexpr int kAssignments = 3000;
  const sqlite3_int64 before = sqlite3_memory_used();
  for (int i = 0; i < kAssignments; ++i) claim("execution-" + std::to_string(i), "work-" + std::to_string(i));
  for (int i = 0; i < kAssignments; ++i) {
    auto read = store.assignment(ctx(), "execution-" + std::to_string(i));
    ASSERT_TRUE(read) << read.error().text();
  }
  const auto fileBytes = std::stoll(sql("PRAGMA page_count")) * std::stoll(sql("PRAGMA page_size"));
  ASSERT_GT(fileBytes, 2 << 20) << "the file must outgrow SQLite's default page cache";
  EXPECT_LT(sqlite3_memory_used() - before, 512 << 10) << "file of " << fileBytes << " bytes";
}

}  // namespace
