/*
 * Pins down how a work binding is stored on disk: the exact JSON text, the permissions, the error
 * messages and what a failed save leaves behind. The tests build a fresh temporary directory, have
 * snapshotAt turn it into a Snapshot, and pass that to SaveBinding or LoadBinding. Both work on
 * talvendo/work.json beneath GitDir, which the tests also read or plant directly, so the format is
 * checked apart from the round trip.
 */
#include "gitwork/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/table.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::errorText;

// Creates GitDir but not the talvendo directory beneath it, so a first save has to make that
// directory itself.
gitwork::Snapshot snapshotAt(const testkit::TempDir& tmp) {
  gitwork::Snapshot s;
  s.GitDir = tmp.join("gitdir");
  fs::create_directories(s.GitDir);
  return s;
}

// The identifiers, refs and object ids all differ, and so do the sequences (7 and 8), so a value
// written under the wrong key changes the expected text.
gitwork::Binding fullBinding() {
  gitwork::Binding b;
  b.TicketUUID = "ticket-1";
  b.RepositoryUUID = "repo-1";
  b.WorkUUID = "work-1";
  b.ExecutorUUID = "exec-1";
  b.WorktreeUUID = "wt-1";
  b.TargetRef = "refs/heads/main";
  b.BaseOID = "1111111111111111111111111111111111111111";
  b.Sequence = 7;
  gitwork::PendingObservation p;
  p.Sequence = 8;
  p.IdempotencyKey = "key<&>";
  p.RefName = "refs/heads/ticket";
  p.HeadOID = "2222222222222222222222222222222222222222";
  p.Dirty = true;
  // A zero count inside pending is still written, as "ahead_count": 0.
  p.AheadCount = 0;
  p.BehindCount = 3;
  b.Pending = p;
  return b;
}

TEST(BindingStoreTest, SavedFileIsExactAndPrivateAndLoadsBack) {
  testkit::TempDir tmp;
  const auto snap = snapshotAt(tmp);
  ASSERT_TRUE(gitwork::SaveBinding(snap, fullBinding()));
  const std::string path = tmp.join("gitdir/talvendo/work.json");
  EXPECT_EQ(testkit::readFile(path),
            "{\n"
            "  \"ticket_uuid\": \"ticket-1\",\n"
            "  \"repository_uuid\": \"repo-1\",\n"
            "  \"work_uuid\": \"work-1\",\n"
            "  \"executor_uuid\": \"exec-1\",\n"
            "  \"worktree_uuid\": \"wt-1\",\n"
            "  \"target_ref\": \"refs/heads/main\",\n"
            "  \"base_oid\": \"1111111111111111111111111111111111111111\",\n"
            "  \"sequence\": 7,\n"
            "  \"pending\": {\n"
            "    \"sequence\": 8,\n"
            "    \"idempotency_key\": \"key\\u003c\\u0026\\u003e\",\n"
            "    \"ref_name\": \"refs/heads/ticket\",\n"
            "    \"head_oid\": \"2222222222222222222222222222222222222222\",\n"
            "    \"dirty\": true,\n"
            "    \"ahead_count\": 0,\n"
            "    \"behind_count\": 3\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(testkit::fileMode(path), 0600);
  EXPECT_EQ(testkit::fileMode(tmp.join("gitdir/talvendo")), 0700);
  EXPECT_EQ(testkit::snapshotTree(tmp.join("gitdir/talvendo")).size(), 1u);  // no temporary file left

  auto loaded = gitwork::LoadBinding(snap);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Compares encoded text, so one check covers the nested pending values as well.
  EXPECT_EQ(*base::json::encode(*loaded), *base::json::encode(fullBinding()));
}

// An unset target_ref, base_oid or pending is left out of the file, while empty UUIDs are written
// as "" and an unset sequence as 0.
TEST(BindingStoreTest, RunnerBindingWithoutTargetOrPendingKeepsTheSequence) {
  testkit::TempDir tmp;
  const auto snap = snapshotAt(tmp);
  gitwork::Binding b;
  b.WorkUUID = "work-1";
  ASSERT_TRUE(gitwork::SaveBinding(snap, b));
  EXPECT_EQ(testkit::readFile(tmp.join("gitdir/talvendo/work.json")),
            "{\n  \"ticket_uuid\": \"\",\n  \"repository_uuid\": \"\",\n  \"work_uuid\": \"work-1\",\n"
            "  \"executor_uuid\": \"\",\n  \"worktree_uuid\": \"\",\n  \"sequence\": 0\n}\n");
}

TEST(BindingStoreTest, LoadRefusals) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want;                    // "" : loads; %p stands for the file's path
  };
  // An unknown key is ignored, but a work_uuid that is empty or absent is refused with the same
  // message, even when the rest decodes.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "no ticket work binding; run quarnel-sabrel ticket work begin"},
      {"undeclared key", "{\"work_uuid\":\"w\",\"later_field\":[1,2]}", ""},
      {"empty work", "{\"work_uuid\":\"\",\"sequence\":3}", "%p contains no work_uuid"},
      {"no work", "{\"ticket_uuid\":\"t\"}", "%p contains no work_uuid"},
      {"not json", "{\"work_uuid\":", "decode %p: unexpected end of JSON input"},
      {"wrong type", "{\"work_uuid\":\"w\",\"sequence\":\"7\"}",
       "decode %p: json: cannot unmarshal string into Go struct field Binding.sequence of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const auto snap = snapshotAt(tmp);
    const std::string path = tmp.join("gitdir/talvendo/work.json");
    // In the "missing" case the talvendo directory is absent too, not just the file.
    if (c.content) {
      fs::create_directories(tmp.join("gitdir/talvendo"));
      testkit::writeFile(path, *c.content);
    }
    std::string want = c.want;
    // The path exists only at run time, so the two characters of %p are swapped for it here.
    if (auto at = want.find("%p"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(errorText(gitwork::LoadBinding(snap)), want);
  }
}

TEST(BindingStoreTest, FailedSaveLeavesTheOldBinding) {
  testkit::TempDir tmp;
  const auto snap = snapshotAt(tmp);
  ASSERT_TRUE(gitwork::SaveBinding(snap, fullBinding()));
  const std::string before = testkit::readFile(tmp.join("gitdir/talvendo/work.json"));
  // A directory in the way of the rename.
  fs::remove(tmp.join("gitdir/talvendo/work.json"));
  // A rename cannot replace a directory with a file, so the save fails at its last step. A
  // leftover temporary would raise the count below from 2 to 3.
  fs::create_directories(tmp.join("gitdir/talvendo/work.json/x"));
  EXPECT_FALSE(gitwork::SaveBinding(snap, gitwork::Binding{.WorkUUID = "other"}));
  EXPECT_EQ(testkit::snapshotTree(tmp.join("gitdir/talvendo")).size(), 2u);  // the directory and x, no temporary

  // Here GitDir is itself a regular file, so the save fails earlier, at making the directory, and
  // must leave that file's bytes alone.
  gitwork::Snapshot fileInTheWay;
  fileInTheWay.GitDir = tmp.join("plainfile");
  testkit::writeFile(fileInTheWay.GitDir, before);
  EXPECT_EQ(errorText(gitwork::SaveBinding(fileInTheWay, fullBinding())),
            "mkdir " + tmp.join("plainfile") + ": not a directory");
  EXPECT_EQ(testkit::readFile(tmp.join("plainfile")), before);
}

}  // namespace
