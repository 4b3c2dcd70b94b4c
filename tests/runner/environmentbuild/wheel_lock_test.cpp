/*
 * Checks how the text of a lock becomes the list of wheels to take from the registry named
 * "wheels", and how distribution names are folded to one spelling. The table rows go through a
 * helper that flattens the parsed wheels or the error into strings, so that accepted and refused
 * locks are compared in the same way. The size limit test calls the parser directly because it
 * needs the element count and the last element. Expected lists are compared in order, so they also
 * fix the order in which wheels come out.
 */
#include "runner/environmentbuild/wheel_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::environmentbuild {
namespace {

// "project file sha256" per wheel, or the error text.
std::vector<std::string> read(std::string_view lock) {
  auto wheels = parseLocalRegistryWheels(lock);
  // A refusal becomes a single string starting with "error: ", so a refused lock cannot pass for a
  // lock without matching wheels, which gives an empty list.
  if (!wheels) return {"error: " + wheels.error().text()};
  std::vector<std::string> out;
  // The digest is added only when one was pinned. A row that expects just project and file
  // therefore also asserts that no hash was attached to the wheel.
  for (const auto& w : *wheels) out.push_back(w.Project + " " + w.File + (w.SHA256.empty() ? "" : " " + w.SHA256));
  return out;
}

// Lower case on purpose: one row writes the same digest in upper case in the lock and expects this
// spelling back, so the parser has to fold it.
const std::string kDigest = "3f9af3294894e72075e946667cabdfdb02d358d3dc2a0e71c8e8131603dace28";

// The rows show a scan by lines rather than a full TOML reading. An indented name line is ignored,
// and the project is then the part of the file name before its first dash:
// internal_lib.core-1.0-py3-none-any.whl gives internal-lib-core. An entry line yields its first
// path, so the four lib and tool entries that share or fill lines in the list row give three
// wheels.
TEST(ParseLocalRegistryWheels, ReadsOnlyWheelsOfTheLocalRegistry) {
  const struct {
    std::string name;
    std::string lock;
    // A file listed twice appears once and takes the digest from whichever entry pins it, while
    // two different digests for one file are an error rather than a choice between them.
    std::vector<std::string> want;
  } cases[] = {
      {"name from the package line",
       "version = 1\n\n[[package]]\nname = \"Internal_Lib.Core\"\nversion = \"1.0\"\n"
       "source = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"internal_lib.core-1.0-py3-none-any.whl\" },\n]\n",
       {"internal-lib-core internal_lib.core-1.0-py3-none-any.whl"}},
      {"indented name line: the project comes from the file name",
       "[[package]]\n  name = \"Other\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"internal_lib.core-1.0-py3-none-any.whl\" },\n]\n",
       {"internal-lib-core internal_lib.core-1.0-py3-none-any.whl"}},
      {"a table header between source and wheels ends the package",
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\n[package.metadata]\nwheels = [\n"
       "    { path = \"lib-1.0-py3-none-any.whl\" },\n]\n",
       {}},
      {"another registry",
       "[[package]]\nname = \"requests\"\nsource = { registry = \"https://pypi.org/simple\" }\nwheels = [\n"
       "    { url = \"https://files/requests-2.0-py3-none-any.whl\", path = \"requests-2.0-py3-none-any.whl\" },\n]\n",
       {}},
      {"every entry line of the list, the first path of a line, and a one-line list",
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"lib-1.0-py3-none-any.whl\" }, { path = \"lib-1.0-py2-none-any.whl\" },\n"
       "    { path = \"lib-1.0-cp312-cp312-linux_x86_64.whl\" },\n]\n"
       "[[package]]\nname = \"tool\"\nsource = { registry = \"wheels\" }\n"
       "wheels = [{ path = \"tool-2.0-py3-none-any.whl\" }]\n",
       {"lib lib-1.0-py3-none-any.whl", "lib lib-1.0-cp312-cp312-linux_x86_64.whl", "tool tool-2.0-py3-none-any.whl"}},
      {"the list ends at its closing bracket and dependency names are not the package's",
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\n"
       "sdist = { path = \"other-1.0-py3-none-any.whl\" }\n"
       "dependencies = [\n    { name = \"dep\" },\n]\nwheels = [\n    { path = \"lib-1.0-py3-none-any.whl\" },\n]\n"
       "    { path = \"late-1.0-py3-none-any.whl\" },\n",
       {"lib lib-1.0-py3-none-any.whl"}},
      {"dots inside a file name",
       "[[package]]\nname = \"ab\"\nsource = { registry = \"wheels\" }\nwheels = [\n    { path = \"a..b.whl\" },\n]\n",
       {"ab a..b.whl"}},
      {"a pinned hash, upper case accepted",
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"lib-1.0-py3-none-any.whl\", hash = \"sha256:3F9AF3294894E72075E946667CABDFDB02D358D3DC2A0E71C8E8131603DACE28\" },\n]\n",
       {"lib lib-1.0-py3-none-any.whl " + kDigest}},
      {"a hash written before the path, and none taken from the next entry of the line",
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { hash = \"sha256:" + kDigest + "\", path = \"lib-1.0-py3-none-any.whl\" },\n"
       "    { path = \"lib-1.0-py2-none-any.whl\" }, { path = \"x.whl\", hash = \"sha256:" + kDigest + "\" },\n]\n",
       {"lib lib-1.0-py3-none-any.whl " + kDigest, "lib lib-1.0-py2-none-any.whl"}},
      {"a file listed twice is kept once, with the hash one of them pins",
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"lib-1.0-py3-none-any.whl\" },\n]\n"
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"lib-1.0-py3-none-any.whl\", hash = \"sha256:" + kDigest + "\" },\n]\n",
       {"lib lib-1.0-py3-none-any.whl " + kDigest}},
      {"a sub-path",
       "[[package]]\nname = \"x\"\nsource = { registry = \"wheels\" }\nwheels = [\n    { path = \"sub/x.whl\" },\n]\n",
       {"error: lock entry \"sub/x.whl\" is not a plain wheel filename"}},
      {"a parent reference",
       "[[package]]\nname = \"x\"\nsource = { registry = \"wheels\" }\nwheels = [\n    { path = \"../x.whl\" },\n]\n",
       {"error: lock entry \"../x.whl\" is not a plain wheel filename"}},
      {"a long entry is shown by its first 80 bytes",
       "[[package]]\nname = \"x\"\nsource = { registry = \"wheels\" }\nwheels = [\n    { path = \"" +
           std::string(296, 'a') + "/.whl\" },\n]\n",
       {"error: lock entry \"" + std::string(80, 'a') + "…\" is not a plain wheel filename"}},
      {"a credential is hidden before the entry is cut, which would leave a piece no longer like one",
       "[[package]]\nname = \"x\"\nsource = { registry = \"wheels\" }\nwheels = [\n    { path = \"https://builder:" +
           std::string(100, 's') + "@feed.example/x.whl\" },\n]\n",
       {"error: lock entry \" [redacted]\" is not a plain wheel filename"}},
      {"no name and no dash in the file",
       "[[package]]\nsource = { registry = \"wheels\" }\nwheels = [\n    { path = \"nodash.whl\" },\n]\n",
       {"error: lock entry has no resolvable distribution name"}},
      {"a name that does not normalise falls back to the file",
       "[[package]]\nname = \"!!\"\nsource = { registry = \"wheels\" }\nwheels = [\n    { path = \"Lib_X-1.0-py3-none-any.whl\" },\n]\n",
       {"lib-x Lib_X-1.0-py3-none-any.whl"}},
      {"a hash of another kind",
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"lib-1.0-py3-none-any.whl\", hash = \"md5:0123\" },\n]\n",
       {"error: lock entry \"lib-1.0-py3-none-any.whl\" has an unusable hash"}},
      {"two different hashes for one file",
       "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n"
       "    { path = \"lib-1.0-py3-none-any.whl\", hash = \"sha256:" + kDigest + "\" },\n"
       "    { path = \"lib-1.0-py3-none-any.whl\", hash = \"sha256:" + std::string(64, '0') + "\" },\n]\n",
       {"error: lock entry \"lib-1.0-py3-none-any.whl\" is pinned to two different hashes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.lock), c.want) << c.name;
}

// The limit is inclusive: 256 wheels pass, and with 257 the whole lock is refused instead of being
// cut to the first 256.
TEST(ParseLocalRegistryWheels, AcceptsTwoHundredFiftySixWheelsAndRefusesTheNext) {
  auto lockOf = [](int count) {
    std::string lock = "[[package]]\nname = \"lib\"\nsource = { registry = \"wheels\" }\nwheels = [\n";
    // The running number gives every entry its own file name. Equal names would be merged into one
    // wheel and the count would not reach the limit.
    for (int i = 0; i < count; ++i) lock += "    { path = \"lib-1." + std::to_string(i) + "-py3-none-any.whl\" },\n";
    return lock + "]\n";
  };
  auto accepted = parseLocalRegistryWheels(lockOf(256));
  // Fatal on purpose, since the next lines dereference the result.
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->size(), 256u);
  // Numbering starts at 0, so the 256th wheel is 1.255. Finding it last shows that lock order is
  // kept up to the limit.
  EXPECT_EQ(accepted->back().File, "lib-1.255-py3-none-any.whl");
  auto refused = parseLocalRegistryWheels(lockOf(257));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "lock declares more than 256 private wheels");
}

// An empty string is the refusal here; there is no separate error. Outer spaces are dropped,
// letters are lowered, and a run of dash, underscore and dot becomes one dash, so "a-_.b" gives
// "a-b". A leading separator, a plus sign or a non-ASCII letter refuses the whole name, as does a
// length of 129, while 128 still passes.
TEST(NormalizeDistribution, FoldsSeparatorRunsAndRefusesWhatNoFeedPathCanName) {
  const std::pair<std::string, std::string> cases[] = {
      {" Internal_Lib.Core ", "internal-lib-core"},
      {"a-_.b", "a-b"},
      {"", ""},
      {"-lib", ""},
      {"lib+x", ""},
      {"libé", ""},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeDistribution(in), want) << in;
}

}  // namespace
}  // namespace runner::environmentbuild
