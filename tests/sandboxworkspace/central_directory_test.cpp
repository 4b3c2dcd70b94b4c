#include "sandboxworkspace/central_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "testkit/testkit.h"

namespace sandboxworkspace {
namespace {

// A two-entry archive written by python3's zipfile whose end record sends the
// reader to a ZIP64 end record through a locator holding `locator` as the
// record's offset ("valid" for the true one).
constexpr const char* kZip64 = R"PY(
import io, struct, sys, zipfile
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as zf:
    zf.writestr("a.txt", "a")
    zf.writestr("b/c.txt", "c")
raw = buf.getvalue()
assert raw[-22:-18] == b"PK\x05\x06"
count, size, offset = struct.unpack("<HII", raw[-12:-2])
body = raw[:-22]
record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, size, offset)
where = len(body) if sys.argv[2] == "valid" else int(sys.argv[2])
locator = struct.pack("<IIQI", 0x07064B50, 0, where, 1)
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, 0xFFFFFFFF, 0xFFFFFFFF, 0)
open(sys.argv[1], "wb").write(body + record + locator + end)
)PY";

TEST(CentralDirectory, AZip64RecordOffsetIsCheckedBeforeItIsUsed) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string locator;
    std::string want;
  };
  const Case cases[] = {
      {"valid", "a.txt b/c.txt"},
      {"0", "zip end record is missing"},  // no record there
      {"100000", "zip end record is missing"},
      {std::to_string(kMax - 55), "zip end record is missing"},  // the end would be INT64_MAX + 1
      {std::to_string(kMax), "zip end record is missing"},
      {std::to_string(kMax + 1), "zip end record is missing"},
      {std::to_string(std::numeric_limits<uint64_t>::max() - 10), "zip end record is missing"},
      {std::to_string(std::numeric_limits<uint64_t>::max()), "zip end record is missing"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const std::string path = dir.join("zip64.zip");
    base::ProcessOptions python;
    python.argv = {QS_PYTHON3, "-c", kZip64, path, c.locator};
    auto made = base::runProcess(testkit::ctx(), python);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderrData : made.error().text());
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const auto bytes = static_cast<int64_t>(testkit::readFile(path).size());
    auto directory = centralDirectoryEntries(fd.get(), bytes, 2000);
    std::string got;
    if (!directory) {
      got = directory.error().text();
    } else {
      for (const auto& entry : directory->entries) got += (got.empty() ? "" : " ") + entry.name;
    }
    EXPECT_EQ(got, c.want) << c.locator;
  }
}

// Five records under an end record that declares `declared`: the reading
// stops at the first record past the bound, or before any when the
// declared count is past it.
constexpr const char* kFiveRecords = R"PY(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as zf:
    for i in range(5):
        zf.writestr("f%d" % i, "x")
raw = bytearray(open(sys.argv[1], "rb").read())
raw[-14:-10] = struct.pack("<HH", int(sys.argv[2]), int(sys.argv[2]))
open(sys.argv[1], "wb").write(bytes(raw))
)PY";

// Writes an archive with python3 running script (the path, then args),
// then reads its central directory under bound: the names read, then
// "|past" or "|within" the bound.
std::string readWrittenArchive(const char* script, const std::vector<std::string>& args, uint64_t bound) {
  testkit::TempDir dir;
  const std::string path = dir.join("made.zip");
  base::ProcessOptions python;
  python.argv = {QS_PYTHON3, "-c", script, path};
  python.argv.insert(python.argv.end(), args.begin(), args.end());
  auto made = base::runProcess(testkit::ctx(), python);
  EXPECT_TRUE(made && made->success()) << (made ? made->stderrData : made.error().text());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  auto directory = centralDirectoryEntries(fd.get(), static_cast<int64_t>(testkit::readFile(path).size()), bound);
  if (!directory) return directory.error().text();
  std::string got;
  for (const auto& entry : directory->entries) got += (got.empty() ? "" : " ") + entry.name;
  return got + (directory->pastBound ? "|past" : "|within");
}

TEST(CentralDirectory, ReadingStopsAtTheFirstRecordPastTheBound) {
  struct Case {
    int declared;
    uint64_t bound;
    std::string want;  // the names read, then whether the bound was passed
  };
  const Case cases[] = {
      {5, 5, "f0 f1 f2 f3 f4|within"}, {5, 3, "|past"}, {2, 3, "f0 f1 f2|past"}, {1, 1, "f0|past"}, {5, 0, "|past"},
      {9, 9, "f0 f1 f2 f3 f4|within"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " of " + std::to_string(c.bound));
    EXPECT_EQ(readWrittenArchive(kFiveRecords, {std::to_string(c.declared)}, c.bound), c.want);
  }
}

// Another ZIP reader may take another end record than ours: a ZIP64 record
// behind a locator that an ordinary end record does not ask for, or an
// earlier end record in the tail. What any of them declares is held to the
// bound, so that no reader is handed a directory of millions of records.
constexpr const char* kSecondEndRecord = R"PY(
import io, struct, sys, zipfile
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as zf:
    zf.writestr("a.txt", "a")
    zf.writestr("b/c.txt", "c")
raw = buf.getvalue()
body, end = raw[:-22], raw[-22:]
count, size, offset = struct.unpack("<HII", end[10:20])
declared = int(sys.argv[3])
if sys.argv[2] == "zip64":
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, declared, declared, size, offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, len(body), 1)
    body += record + locator
else:
    body += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, declared, declared, size, offset, 0)
open(sys.argv[1], "wb").write(body + end)
)PY";

TEST(CentralDirectory, EveryEndRecordOfTheTailIsHeldToTheBound) {
  struct Case {
    std::string form;
    int declared;
    std::string want;
  };
  const Case cases[] = {
      {"zip64", 5000, "|past"},
      {"zip64", 2, "a.txt b/c.txt|within"},
      {"earlier end", 5000, "|past"},
      {"earlier end", 2, "a.txt b/c.txt|within"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form + " declaring " + std::to_string(c.declared));
    EXPECT_EQ(readWrittenArchive(kSecondEndRecord, {c.form, std::to_string(c.declared)}, 2000), c.want);
  }
}

}  // namespace
}  // namespace sandboxworkspace
