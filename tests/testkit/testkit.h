// Helpers shared by the tests: private temp dirs, the reference vectors and
// base64 for the byte strings they carry.
#pragma once

#include <filesystem>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"

#include <nlohmann/json.hpp>

namespace testkit {

// A fresh directory removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string join(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// The reference vectors of the exact formats (tests/data/formats.json).
const nlohmann::json& vectors();

// The bytes of padded standard Base64 in test data (the kit's strict
// reader); throws on anything else, a broken vector file.
std::string base64Decode(const std::string& in);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
int fileMode(const std::string& path);  // permission bits, or -1

// Every entry below dir, sorted: its path and mode, and a regular file's
// content or a link's target, so a test can show that nothing was touched.
std::vector<std::string> snapshotTree(const std::string& dir);

// A background context for calls that need one and are never cancelled.
const base::Context& ctx();

// a followed by b.
inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A context that ends after bound, so a call to a fake that hangs fails the
// test instead of holding it.
base::Context timedCtx(std::chrono::seconds bound = std::chrono::seconds(30));

// path with every link resolved, as the code under test reports paths.
std::string real(const std::string& path);

// Unsets every QUARNEL_ variable of this process, so a test of the
// configuration starts from the file alone.
void unsetQuarnelVariables();

}  // namespace testkit
