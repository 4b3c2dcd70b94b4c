#include "sandboxworkspace/central_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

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
    auto entries = centralDirectoryEntries(fd.get(), bytes);
    std::string got;
    if (!entries) {
      got = entries.error().text();
    } else {
      for (const auto& entry : *entries) got += (got.empty() ? "" : " ") + entry.name;
    }
    EXPECT_EQ(got, c.want) << c.locator;
  }
}

}  // namespace
}  // namespace sandboxworkspace
