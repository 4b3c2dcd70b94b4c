/*
 * Feeds archives made by a Python script to unpack and checks the report, the files written or the
 * exact refusal. An Entry list becomes JSON in makeZip, the script turns it into a ZIP, and
 * Fixture hashes that file and unpacks it into an empty workspace. outcome folds a result into one
 * string, so most tests are tables of input and expected text. Many refusals are also checked to
 * leave the workspace empty; a damaged entry is the case where earlier files stay.
 */
#include "sandboxworkspace/unpack.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "sandboxworkspace/error.h"
#include "testkit/testkit.h"

namespace sandboxworkspace {
namespace {

// Archives are written by python3's zipfile, an independent ZIP writer;
// fields the writer would not produce (a NUL in a name, the encryption flag,
// declared sizes) are set on its records before the central directory is
// written, and `corrupt` flips stored bytes after the archive is closed
// (`patch` does so for every copy of some bytes, given as code points 0-255;
// `declared_count` sets the end record's entry counts).
constexpr const char* kMakeZip = R"PY(
import json, random, struct, sys, zipfile, zlib
layout = json.load(sys.stdin)
with zipfile.ZipFile(sys.argv[1], "w") as zf:
    for e in layout["entries"]:
        zi = zipfile.ZipInfo("placeholder", date_time=(2024, 1, 1, 0, 0, 0))
        zi.filename = e["name"]
        zi.create_system = e.get("system", 3)
        zi.external_attr = e.get("mode", 0o100644) << 16 | e.get("dos", 0)
        zi.compress_type = zipfile.ZIP_DEFLATED if e.get("deflate") else zipfile.ZIP_STORED
        if "unicode_path" in e:
            named = e["unicode_path"].encode()
            zi.extra = struct.pack("<HHBI", 0x7075, 5 + len(named), 1, zlib.crc32(e["name"].encode())) + named
        rnd = random.Random(7)
        data = bytes(rnd.getrandbits(8) for _ in range(e.get("random", 0)))
        data += e.get("data", "").encode() + b"\0" * e.get("zeros", 0)
        zf.writestr(zi, data)
        if "declare" in e:
            zi.file_size = e["declare"][0]
            if e["declare"][1] is not None:
                zi.compress_size = e["declare"][1]
        if e.get("encrypted"):
            zi.flag_bits |= 1
if "corrupt" in layout:
    raw = open(sys.argv[1], "rb").read()
    raw = raw.replace(layout["corrupt"][0].encode(), layout["corrupt"][1].encode(), 1)
    open(sys.argv[1], "wb").write(raw)
if "declared_count" in layout:
    raw = bytearray(open(sys.argv[1], "rb").read())
    raw[-14:-10] = struct.pack("<HH", layout["declared_count"], layout["declared_count"])
    open(sys.argv[1], "wb").write(bytes(raw))
if "patch" in layout:
    raw = open(sys.argv[1], "rb").read()
    raw = raw.replace(layout["patch"][0].encode("latin-1"), layout["patch"][1].encode("latin-1"))
    open(sys.argv[1], "wb").write(raw)
)PY";

// One archive member. For a symbolic link, data holds the target. The tables fill it by position,
// so the order of the fields matters.
struct Entry {
  std::string name;
  std::string data;
  // A full Unix mode with its file type: 0100 leads a regular file, 0120 a link and 040 a
  // directory. The script places it in the upper 16 bits of the external attributes.
  int mode = 0100644;
  nlohmann::json extra = nlohmann::json::object();  // zeros, random, deflate, declare, encrypted, system, dos,
                                                    // unicode_path
};

// Writes the archive at path and returns that path. layout carries settings for the archive as a
// whole, such as "corrupt" or "declared_count".
std::string makeZip(const std::string& path, const std::vector<Entry>& entries, nlohmann::json layout = {}) {
  // A default layout is JSON null, and assigning to a key turns it into an object.
  layout["entries"] = nlohmann::json::array();
  for (const auto& e : entries) {
    // extra goes in first, so name, data and mode win if it holds the same keys.
    nlohmann::json j = e.extra;
    j["name"] = e.name;
    j["data"] = e.data;
    j["mode"] = e.mode;
    layout["entries"].push_back(j);
  }
  base::ProcessOptions options;
  options.argv = {QS_PYTHON3, "-c", kMakeZip, path};
  // dump throws on a string that is not valid UTF-8. Invalid name bytes therefore cannot be passed
  // in Entry::name and are put in afterwards with "patch".
  options.stdinData = layout.dump();
  auto result = base::runProcess(testkit::ctx(), options);
  // A function that returns a value cannot use ASSERT, so a failed script is recorded here and the
  // caller carries on.
  EXPECT_TRUE(result && result->success()) << (result ? result->stderrData : result.error().text());
  return path;
}

// The archive's SHA-256, computed by an independent tool.
std::string sha256Of(const std::string& path) {
  base::ProcessOptions options;
  options.argv = {"sha256sum", path};
  auto result = MUST(base::runProcess(testkit::ctx(), options));
  return result.stdoutData.substr(0, 64);
}

// The archive lies beside the workspace and not in it, because unpack wants an empty workspace.
struct Fixture {
  testkit::TempDir dir;
  std::string archive = dir.join("upload.zip");
  std::string workspace = dir.join("workspace");
  Fixture() { std::filesystem::create_directory(workspace); }

  base::Result<UnpackReport> unpackEntries(const std::vector<Entry>& entries, Limits limits = {},
                                           nlohmann::json layout = {}) {
    makeZip(archive, entries, std::move(layout));
    // The digest is taken from the finished file, so it matches even for an altered archive, and a
    // refusal comes from the contents or the limits.
    return unpack(archive, sha256Of(archive), workspace, limits);
  }
};

// "<code>: <message>" of a refusal, "ok" on success.
template <class T>
std::string outcome(const base::Result<T>& result) {
  if (result) return "ok";
  const Error* coded = findError(result.error());
  // "plain" marks an error without a code, which is what bad limits give.
  if (coded == nullptr) return "plain: " + result.error().text();
  // The coded message and the text of the whole error must agree, so nothing is wrapped around the
  // message on the way out.
  EXPECT_EQ(coded->Message, result.error().text());
  return coded->Code + ": " + coded->Message;
}

// Names run from prefix + "0" upwards, each file holding one byte, so neither size nor ratio
// limits come into play.
std::vector<Entry> manyFiles(int count, const std::string& prefix = "f") {
  std::vector<Entry> out;
  for (int i = 0; i < count; ++i) out.push_back({prefix + std::to_string(i), "x"});
  return out;
}

TEST(Unpack, WritesDirectoriesFilesAndLinksWithExactModes) {
  Fixture f;
  // A mask of 0077 would strip group and other permissions from new files, so the modes checked
  // below can only come out right if unpack does not depend on the mask. It is put back before the
  // first ASSERT, which could otherwise return with it still set.
  mode_t old = ::umask(0077);
  auto report = f.unpackEntries({{"src/", "", 040755},
                                 {"src/main.sh", "#!/bin/sh\necho hi\n", 0100700},
                                 {"README", "hello", 0100600},
                                 {"deep/a/b/c.txt", "abc"},
                                 {"link", "src/main.sh", 0120777},
                                 {"dangling", "missing/file", 0120777},
                                 {"self", ".", 0120777}});
  ::umask(old);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->Files, 3);
  // Only the explicit "src/" entry counts. The three directories implied by deep/a/b/c.txt do not.
  EXPECT_EQ(report->Directories, 1);
  EXPECT_EQ(report->Symlinks, 3);
  // The script is 10 + 8 bytes, "hello" is 5 and "abc" is 3. Link targets are not part of the sum.
  EXPECT_EQ(report->BytesWritten, 18 + 5 + 3);
  EXPECT_EQ(report->SourceSHA256, sha256Of(f.archive));
  EXPECT_EQ(report->SourceBytes, static_cast<int64_t>(std::filesystem::file_size(f.archive)));
  EXPECT_EQ(report->SkippedCount, 0);
  // Modes are reduced to two: 0700 becomes 0755 for an executable file, and 0600 becomes 0644 for
  // the rest.
  EXPECT_EQ(testkit::fileMode(f.workspace + "/src/main.sh"), 0755);
  EXPECT_EQ(testkit::fileMode(f.workspace + "/README"), 0644);
  EXPECT_EQ(testkit::readFile(f.workspace + "/deep/a/b/c.txt"), "abc");
  EXPECT_EQ(std::filesystem::read_symlink(f.workspace + "/link"), "src/main.sh");
  // The target does not exist, so the link is read and not followed.
  EXPECT_EQ(std::filesystem::read_symlink(f.workspace + "/dangling"), "missing/file");
}

TEST(Unpack, RefusesTheSourceBeforeTouchingTheWorkspace) {
  Fixture f;
  makeZip(f.archive, {{"a", "1"}});
  std::string digest = sha256Of(f.archive);
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto size = static_cast<int64_t>(std::filesystem::file_size(f.archive));
  std::string other = digest;
  // Changing one digit keeps the digest well formed, so this case gets past the format check and
  // fails on the comparison.
  other[0] = other[0] == '0' ? '1' : '0';
  testkit::writeFile(f.dir.join("notzip"), "plain text");
  std::filesystem::create_directory(f.dir.join("adir"));

  struct Case {
    std::string name, archive, digest;
    Limits limits;
    std::string want;
  };
  // Each case breaks one thing and keeps the others valid: the text file comes with its own
  // correct digest, so it is refused for not being a ZIP and not for a mismatch. The archive size
  // limit is inclusive, as the "exact size" case shows. Limits can be lowered but not raised, so
  // 2001 entries is refused against the default of 2000.
  std::vector<Case> cases = {
      {"upper-case digest", f.archive, upper, {}, "source_digest_invalid: sandbox source digest is missing or invalid"},
      {"short digest",
       f.archive,
       digest.substr(1),
       {},
       "source_digest_invalid: sandbox source digest is missing or invalid"},
      {"other digest",
       f.archive,
       other,
       {},
       "source_digest_mismatch: sandbox source archive does not match its recorded SHA-256"},
      {"exact size", f.archive, digest, {.MaxArchiveBytes = size}, "ok"},
      {"one byte over",
       f.archive,
       digest,
       {.MaxArchiveBytes = size - 1},
       "source_too_large: sandbox source archive exceeds " + std::to_string(size - 1) + " bytes"},
      {"missing", f.dir.join("absent.zip"), digest, {}, "source_unavailable: sandbox source archive is unavailable"},
      {"directory", f.dir.join("adir"), digest, {}, "source_unavailable: sandbox source archive is not a regular file"},
      {"not a zip",
       f.dir.join("notzip"),
       sha256Of(f.dir.join("notzip")),
       {},
       "source_not_zip: sandbox source is not a readable ZIP archive"},
      {"raised limit",
       f.archive,
       digest,
       {.MaxEntries = 2001},
       "plain: sandbox archive limits must be positive and no larger than defaults"},
      {"negative limit",
       f.archive,
       digest,
       {.MaxRatio = -1},
       "plain: sandbox archive limits must be positive and no larger than defaults"},
  };
  for (const auto& c : cases) {
    // A new workspace for each case is needed because the "ok" case writes into its own.
    testkit::TempDir ws;
    EXPECT_EQ(outcome(unpack(c.archive, c.digest, ws.str(), c.limits)), c.want) << c.name;
    if (c.want != "ok") {
      EXPECT_TRUE(std::filesystem::is_empty(ws.path())) << c.name;
    }
  }
}

TEST(Unpack, NeedsAnEmptyExistingWorkspace) {
  Fixture f;
  makeZip(f.archive, {{"a", "1"}});
  // A hidden file is enough to make the workspace count as used.
  testkit::writeFile(f.workspace + "/.hidden", "");
  EXPECT_EQ(outcome(unpack(f.archive, sha256Of(f.archive), f.workspace, {})),
            "workspace_not_empty: sandbox workspace must start empty");
  // A missing workspace is refused and not created.
  EXPECT_EQ(outcome(unpack(f.archive, sha256Of(f.archive), f.dir.join("missing"), {})),
            "workspace_invalid: sandbox workspace is unavailable");
}

TEST(Unpack, CountsEveryCentralDirectoryEntry) {
  {
    Fixture f;
    auto entries = manyFiles(1999);
    // 1999 files and one directory make exactly 2000 entries, the most the default allows.
    entries.push_back({"dir/", "", 040755});
    auto report = f.unpackEntries(entries);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->Files, 1999);
  }
  {
    Fixture f;
    auto entries = manyFiles(1990);
    // 1990 + 11 = 2001. Entries below .git would be skipped when unpacking, but they still count
    // here.
    for (auto& e : manyFiles(11, ".git/x")) entries.push_back(e);
    EXPECT_EQ(outcome(f.unpackEntries(entries)), "archive_too_many_entries: archive has more than 2000 entries");
    EXPECT_TRUE(std::filesystem::is_empty(f.workspace));
  }
  {
    Fixture f;
    EXPECT_EQ(outcome(f.unpackEntries(manyFiles(4), {.MaxEntries = 3})),
              "archive_too_many_entries: archive has more than 3 entries");
  }
  // The end record's count and the records themselves are both held to the
  // bound before the ZIP reader builds its table: an end record declaring
  // more than the records hold, or fewer.
  for (const int declared : {65534, 2001, 1}) {
    SCOPED_TRACE(declared);
    Fixture f;
    // 65534 and 2001 are declared over two real records, and 1 over 2001 real ones, so each run
    // has just one of the two counts past the limit. 65534 is the largest plain count, as 65535
    // points a reader to the ZIP64 record.
    const auto entries = manyFiles(declared == 1 ? 2001 : 2);
    EXPECT_EQ(outcome(f.unpackEntries(entries, {}, {{"declared_count", declared}})),
              "archive_too_many_entries: archive has more than 2000 entries");
    EXPECT_TRUE(std::filesystem::is_empty(f.workspace));
  }
}

TEST(Unpack, RefusesUnsafeNames) {
  // 1024 bytes in elements the file system accepts.
  std::string longest = std::string(200, 'n');
  // The length adds up to 200 + 4 * 201 + 20 = 1024, and the case with one more byte is refused.
  for (int i = 0; i < 4; ++i) longest += "/" + std::string(200, 'n');
  longest += "/" + std::string(19, 'n');
  std::string sixtyFour;
  // Sixty-four elements is the deepest name allowed. A trailing slash adds none, while "/e" makes
  // a sixty-fifth.
  for (int i = 0; i < 64; ++i) sixtyFour += (i ? "/d" : "d");
  struct Case {
    std::string name, want;
  };
  const std::string bad = "archive_path_invalid: archive contains an unsafe path";
  // The name with a NUL needs an explicit length, or the string would end after "a". "a\x01" and
  // "b" are separate literals because "\x01b" would be read as one longer escape. The last two
  // cases show that a name of full length and names in valid UTF-8 pass.
  std::vector<Case> cases = {
      {sixtyFour, "ok"},
      {sixtyFour + "/", "ok"},
      {sixtyFour + "/e", bad},
      {"/etc/passwd", bad},
      {"a\\b", bad},
      {"C:evil", bad},
      {"a//b", bad},
      {"./a", bad},
      {"a/./b", bad},
      {"../a", bad},
      {"a/../../b", bad},
      {"a/..", bad},
      {std::string("a\0b", 3), bad},
      {"a\x01"
       "b",
       bad},
      {"a\x1f", bad},
      {"a\x7f", bad},
      {"a\tb", bad},
      {"/", bad},
      {longest + "x", bad},
      {longest, "ok"},
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "ok"},
  };
  for (const auto& c : cases) {
    // A new Fixture for each name keeps the files of one "ok" case from making the next workspace
    // non-empty.
    Fixture f;
    EXPECT_EQ(outcome(f.unpackEntries({{c.name, "x"}})), c.want) << base::sprintf("%q", c.name);
  }
}

// The name the rules judge must be the one every reader would use: bytes
// flagged UTF-8 that are not, or a Unicode-path field naming another path.
TEST(Unpack, RefusesNamesReadersWouldDisagreeOn) {
  const std::string bad = "archive_path_invalid: archive contains an unsafe path";
  struct Case {
    std::string label;
    Entry entry;
    nlohmann::json layout;
    std::string want;
  };
  // The patch replaces two bytes with two others in every copy of the name, so the local header
  // and the central directory still agree and no offset moves. The Unicode-path field carries a
  // CRC of the entry's name, which marks it as belonging to that name. "other" would be harmless
  // by itself and is refused only because it differs from "safe".
  std::vector<Case> cases = {
      // "a\u00e9b" is written with the UTF-8 flag, then its bytes swapped.
      {"flagged invalid UTF-8", {"a\u00e9b", "x"}, {{"patch", {"a\u00c3\u00a9b", "a\u00ff\u00feb"}}}, bad},
      {"flagged valid UTF-8", {"a\u00e9b", "x"}, {}, "ok"},
      {"unicode path elsewhere", {"safe", "x", 0100644, {{"unicode_path", "../evil"}}}, {}, bad},
      {"unicode path renaming", {"safe", "x", 0100644, {{"unicode_path", "other"}}}, {}, bad},
      {"unicode path agreeing", {"safe", "x", 0100644, {{"unicode_path", "safe"}}}, {}, "ok"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(outcome(f.unpackEntries({c.entry}, {}, c.layout)), c.want) << c.label;
  }
}

TEST(Unpack, SkipsReservedEncryptedAndIrregularEntries) {
  Fixture f;
  // Eight of these nine are skipped. Reserved names match in any letter case, at any depth, and
  // for links as well as files. Modes 010644 and 060644 are a FIFO and a block device.
  std::vector<Entry> entries = {
      {".git/config", "x"},   {"src/.GIT/HEAD", "x"},  {".talvendo/x", "x"},
      {"sub/.TalVendo", "x"}, {"a/.git", "", 0120777}, {"secret", "x", 0100644, {{"encrypted", true}}},
      {"fifo", "", 010644},   {"dev", "", 060644},     {"kept", "x"}};
  // The two-byte character starts right after 255 letters, so cutting the reported path at 256
  // bytes would split it. The expected path ends before that character and adds "...".
  std::string longName = std::string(255, 'a') + "\xc3\xa9" + std::string(44, 'b') + "/.git";
  entries.push_back({longName, "x"});
  for (int i = 0; i < 16; ++i) entries.push_back({".git/objects/" + std::to_string(i), "x"});
  auto report = f.unpackEntries(entries);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->Files, 1);
  // 8 from the list, 1 long name and 16 objects make 25. The count goes on past the 20 entries
  // that are kept in detail.
  EXPECT_EQ(report->SkippedCount, 25);
  ASSERT_EQ(report->Skipped.size(), 20u);
  std::vector<std::pair<std::string, std::string>> first;
  // Ten entries cover the first eight, the long name and the first object, which also fixes the
  // order as that of the archive.
  for (size_t i = 0; i < 10; ++i) first.emplace_back(report->Skipped[i].Path, report->Skipped[i].Reason);
  std::vector<std::pair<std::string, std::string>> want = {{".git/config", "reserved_path"},
                                                           {"src/.GIT/HEAD", "reserved_path"},
                                                           {".talvendo/x", "reserved_path"},
                                                           {"sub/.TalVendo", "reserved_path"},
                                                           {"a/.git", "reserved_path"},
                                                           {"secret", "encrypted"},
                                                           {"fifo", "unsupported_type"},
                                                           {"dev", "unsupported_type"},
                                                           {std::string(255, 'a') + "...", "reserved_path"},
                                                           {".git/objects/0", "reserved_path"}};
  EXPECT_EQ(first, want);
  // Only "kept" exists, so no parent directory such as src or sub was made for a skipped entry.
  EXPECT_EQ(testkit::snapshotTree(f.workspace).size(), 1u);
}

TEST(Unpack, RefusesDuplicatesAndConflictsBeforeWriting) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;
  };
  const std::string conflict = "archive_path_conflict: archive uses one path as both a file and a directory";
  // "dir/" and "dir" are the same path once the slash is dropped. A file below a link would be
  // written wherever the link leads, so that is a conflict. Skipped entries are never written, so
  // repeating one does no harm, and a directory may be listed after a file has already implied it.
  std::vector<Case> cases = {
      {"dir and dir/",
       {{"dir/", "", 040755}, {"dir", "x"}},
       "archive_duplicate_entry: archive names one path more than once"},
      {"same file twice",
       {{"a/b", "1"}, {"a/b", "2"}},
       "archive_duplicate_entry: archive names one path more than once"},
      {"file as parent", {{"a", "x"}, {"a/b", "y"}}, conflict},
      {"link as parent", {{"z", "x"}, {"d", "real", 0120777}, {"d/f", "y"}}, conflict},
      {"skipped twice", {{".git/a", "1"}, {".git/a", "2"}, {"ok", "x"}}, "ok"},
      {"implied dir", {{"a/b", "1"}, {"a/", "", 040755}}, "ok"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(outcome(f.unpackEntries(c.entries)), c.want) << c.name;
    if (c.want != "ok") {
      // Some of these archives begin with an entry that is fine by itself, such as "z", so an
      // empty workspace proves that all names are judged before the first write.
      EXPECT_TRUE(std::filesystem::is_empty(f.workspace)) << c.name;
    }
  }
}

TEST(Unpack, BoundsDeclaredExpansion) {
  const int64_t mib = 1048576;
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    Limits limits;
    std::string want;
  };
  // The first case mixes 8000 random bytes, which barely compress, with zeros to land near 200:1.
  // One MiB of zeros goes far beyond 100:1 and still passes, as the ratio applies only above that
  // size. 600 MiB over 7 MiB is about 86:1, so the ratio check stays quiet and the sum of 1200 MiB
  // breaks the 1024 MiB limit. Those two entries really hold one byte each, so the refusal rests
  // on declared sizes.
  std::vector<Case> cases = {
      {"2 MiB compressed about 200:1",
       {{"big", "", 0100644, {{"random", 8000}, {"zeros", 2 * mib - 8000}, {"deflate", true}}}},
       {},
       "archive_ratio_exceeded: an archive entry exceeds the 100:1 compression ratio"},
      {"exactly 1 MiB is never ratio-checked", {{"big", "", 0100644, {{"zeros", mib}, {"deflate", true}}}}, {}, "ok"},
      {"two declared 600 MiB",
       {{"a", "x", 0100644, {{"declare", {600 * mib, 7 * mib}}}},
        {"b", "x", 0100644, {{"declare", {600 * mib, 7 * mib}}}}},
       {},
       "archive_too_large: archive expands past 1073741824 bytes"},
      {"one entry over a lowered limit",
       {{"a", "12345"}},
       {.MaxExpandedBytes = 4},
       "archive_too_large: archive expands past 4 bytes"},
      {"sum over a lowered limit",
       {{"a", "12"}, {"b", "123"}},
       {.MaxExpandedBytes = 4},
       "archive_too_large: archive expands past 4 bytes"},
      {"links count too",
       {{"a", "12"}, {"l", "a23", 0120777}},
       {.MaxExpandedBytes = 4},
       "archive_too_large: archive expands past 4 bytes"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(outcome(f.unpackEntries(c.entries, c.limits)), c.want) << c.name;
    // The limits are checked against the central directory's figures, so nothing has been unpacked
    // by the time of a refusal.
    if (c.want != "ok") {
      EXPECT_TRUE(std::filesystem::is_empty(f.workspace)) << c.name;
    }
  }
}

TEST(Unpack, RefusesLinksThatLeaveTheWorkspace) {
  const std::string escape = "archive_symlink_escape: archive symlink points outside the workspace";
  struct Case {
    std::string name, link, target, want;
  };
  // From a/b, "../../x" ends in the workspace root and "../../../x" one level above it.
  // "sub/../.git/config" stays inside but comes down to a reserved path, which is reported as an
  // escape too. The target length limit is inclusive: 1024 bytes pass and 1025 do not.
  std::vector<Case> cases = {
      {"parent", "l", "../outside", escape},
      {"climbs from a subdirectory", "a/b/l", "../../../x", escape},
      {"stays inside from a subdirectory", "a/b/l", "../../x", "ok"},
      {"absolute", "l", "/etc/passwd", escape},
      {"into .git", "l", "sub/../.git/config", escape},
      {"backslash", "l", "a\\b", escape},
      {"too long", "l", std::string(1025, 'x'), "archive_symlink_invalid: archive symlink target is invalid"},
      {"empty", "l", "", "archive_symlink_invalid: archive symlink target is invalid"},
      {"longest", "l", std::string(1024, 'x'), "ok"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(outcome(f.unpackEntries({{"file", "x"}, {c.link, c.target, 0120777}})), c.want) << c.name;
  }
}

// Each link's own text stays inside; followed through the links it passes
// (as the kernel will, and as a directory the agent creates later would
// let it), some lead out. A refusal creates none of the archive's links.
TEST(Unpack, RefusesLinksThatLeaveTheWorkspaceThroughOtherLinks) {
  const std::string escape = "archive_symlink_escape: archive symlink points outside the workspace";
  const std::string invalid = "archive_symlink_invalid: archive symlink target is invalid";
  struct Link {
    std::string name, target;
  };
  struct Case {
    std::string name;
    std::vector<Link> links;
    std::string want;
  };
  std::string deep;  // 200 elements, 400 bytes
  for (int i = 0; i < 200; ++i) deep += "a/";
  // d/c0 -> first, d/c1 -> c2 ... d/c1990 -> last: about as many links as
  // an archive may hold, each followed through the next
  auto chain = [](const std::string& first, const std::string& last) {
    std::vector<Link> links = {{"d/c0", first}};
    // The loop links c1 to c2 and so on up to c1989 to c1990. With c0 and c1990 that makes 1991
    // links, and the one file added below brings the archive to 1992 entries, within the limit of
    // 2000.
    for (int i = 1; i < 1990; ++i) links.push_back({"d/c" + std::to_string(i), "c" + std::to_string(i + 1)});
    links.push_back({"d/c1990", last});
    return links;
  };
  // In the first case s1 leads from d to the root, so "s1/../x" climbs out although its text alone
  // reads as d/x. In the third, u ends at d1/d2, u2 at d1, and u3 then goes up twice from d1 and
  // leaves. Without u3 the same links stay inside. Cycles are allowed because following them never
  // ends anywhere. l1 is short as text but unfolds to 200 + 60 = 260 elements, so it is called
  // invalid and not an escape.
  const std::vector<Case> cases = {
      {"up to the root, then up again", {{"d/s1", ".."}, {"d/s2", "s1/../x"}}, escape},
      {"a link made later in name order", {{"a", "s/../x"}, {"s", "."}}, escape},
      {"one step at a time", {{"d1/d2/d3/u", ".."}, {"d1/d2/u2", "d3/u/.."}, {"d1/u3", "d2/u2/../.."}}, escape},
      {"the same steps staying inside", {{"d1/d2/d3/u", ".."}, {"d1/d2/u2", "d3/u/.."}}, "ok"},
      {"through a directory that does not exist yet", {{"m", "later/../s/.."}, {"s", "."}}, escape},
      {"links to links inside", {{"a/l1", "../b"}, {"b/l2", "../a/l1/f"}, {"c", "b/l2"}}, "ok"},
      {"to the root through a link", {{"d/up", ".."}, {"root", "d/up"}}, "ok"},
      {"a two-link cycle", {{"a", "b"}, {"b", "a"}}, "ok"},
      {"a link to itself", {{"l", "l"}}, "ok"},
      {"a cycle reached on the way up", {{"a", "b/.."}, {"b", "a/x"}}, "ok"},
      {"deeper than any name the archive may hold", {{"l0", deep}, {"l1", "l0/" + deep.substr(0, 120)}}, invalid},
      {"a long chain ending inside", chain("c1", "../d1/d2/d3/file"), "ok"},
      {"a long chain leading out", chain("c1/..", ".."), escape},
  };
  for (const auto& c : cases) {
    Fixture f;
    // This file makes the directories that several of the links sit in or pass through, and it is
    // the end of the long chain that stays inside.
    std::vector<Entry> entries = {{"d1/d2/d3/file", "x"}};
    for (const auto& link : c.links) entries.push_back({link.name, link.target, 0120777});
    EXPECT_EQ(outcome(f.unpackEntries(entries)), c.want) << c.name;
    for (const auto& link : c.links) {
      // is_symlink looks at the link itself, so it also holds for dangling links and cycles. After
      // a refusal even the harmless links of the set must be missing.
      EXPECT_EQ(std::filesystem::is_symlink(f.workspace + "/" + link.name), c.want == "ok")
          << c.name << ": " << link.name;
    }
  }
}

// Links whose targets name long paths the archive does not make, each
// built on the one before, then many links to the deepest: kept as a copy
// of each path they end at, an archive of half a megabyte held about
// 500 MB while its links were judged (and each path was scanned again for
// reserved names). The unpack runs in a child, whose peak resident size is
// measured from the size it starts with.
TEST(Unpack, FollowsLongChainsOfLinksInBoundedMemory) {
  Fixture f;
  // A target of "c248/" plus 1000 bytes still fits the limit of 1024, so each link is acceptable
  // by itself.
  const std::string element(1000, 'a');
  std::vector<Entry> entries = {{"c0", element, 0120777}};
  for (int i = 1; i < 250; ++i) {
    entries.push_back({"c" + std::to_string(i), "c" + std::to_string(i - 1) + "/" + element, 0120777});
  }
  // c249 stands for 250 elements, about 250 KB of path. A copy for each of these 1700 links would
  // take about 425 MB. With "/b" the path has 251 elements, which is accepted, while the 260 of
  // the earlier test are not.
  for (int i = 0; i < 1700; ++i) entries.push_back({"m" + std::to_string(i), "c249/b", 0120777});
  makeZip(f.archive, entries);
  // Archive and digest are finished before the fork, so the child's measurement covers little
  // besides the unpack.
  const std::string digest = sha256Of(f.archive);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status: 2 if the unpack failed or did not make all 250 +
  // 1700 = 1950 links, 3 if memory grew too much, and 0 otherwise. It leaves with _exit so that no
  // destructor runs there, as the temporary directory belongs to the parent.
  if (child == 0) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto report = unpack(f.archive, digest, f.workspace, {});
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux gives ru_maxrss in KiB, so 64 * 1024 is 64 MiB. It is a high-water mark, so memory
    // that was freed again before the second reading still counts.
    const long grownKiB = after.ru_maxrss - before.ru_maxrss;
    ::_exit(!report || report->Symlinks != 1950 ? 2 : grownKiB > 64 * 1024 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself. A child killed by a signal,
  // for example when memory runs out, fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the unpack did not make every link";
  EXPECT_NE(WEXITSTATUS(status), 3) << "judging the links grew the peak resident size by more than 64 MiB";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The CRC covers only the bytes present, so a consistent CRC over data
// shorter than the declared size must still fail, whatever the method.
TEST(Unpack, RefusesDataShortOfItsDeclaredSize) {
  const std::string bad = "archive_entry_invalid: archive entry failed its integrity check";
  struct Case {
    std::string label;
    // The nullptr in "declare" reaches the script as None, which leaves the compressed size alone.
    // Only the expanded size becomes untrue.
    nlohmann::json extra;
    int mode;
  };
  // 18 bytes of data declared as 40, the compressed size kept as written.
  std::vector<Case> cases = {
      {"deflated file", {{"deflate", true}, {"declare", {40, nullptr}}}, 0100644},
      {"stored file", {{"declare", {40, nullptr}}}, 0100644},
      {"deflated link", {{"deflate", true}, {"declare", {40, nullptr}}}, 0120777},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto report = f.unpackEntries({{"a", std::string(18, 'a'), c.mode, c.extra}});
    // A link's data is its target, so short data is reported as an invalid target and not as a
    // failed file entry.
    std::string want = c.mode == 0120777 ? "archive_symlink_invalid: archive symlink target is invalid" : bad;
    EXPECT_EQ(outcome(report), want) << c.label;
  }
}

TEST(Unpack, ReportsACorruptEntryAndKeepsWhatItWrote) {
  Fixture f;
  // The replacement has the same length, so offsets and sizes stay right and only the CRC of "b"
  // no longer fits its data.
  auto report = f.unpackEntries({{"a", "first file"}, {"b", "corrupt me please"}}, {},
                                {{"corrupt", {"corrupt me please", "CORRUPT me please"}}});
  EXPECT_EQ(outcome(report), "archive_entry_invalid: archive entry failed its integrity check");
  // Damage shows up only while an entry's data is being read, after "a" has been written. Nothing
  // is rolled back, and "b" is left behind too, so a caller must not take a workspace with files
  // in it as a sign of success.
  EXPECT_EQ(testkit::readFile(f.workspace + "/a"), "first file");
  EXPECT_TRUE(std::filesystem::exists(f.workspace + "/b"));
}

}  // namespace
}  // namespace sandboxworkspace
