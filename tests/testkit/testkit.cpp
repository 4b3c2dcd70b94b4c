/*
 * Wraps POSIX and std::filesystem calls for fixtures, mostly turning a failure into an exception
 * so that a broken fixture ends the test at once. The reference data and the background context
 * are local statics, built on first use and then shared by reference.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/base64.h"

namespace testkit {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qs-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so read-only fixtures can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This must happen before the iterator advances, because advancing is what opens the
    // directory. Links are skipped since chmod follows them and would change a target outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

const nlohmann::json& vectors() {
  static const nlohmann::json v = nlohmann::json::parse(readFile(QS_TEST_DATA_DIR "/formats.json"));
  return v;
}

std::string base64Decode(const std::string& in) {
  auto out = base::decodeBase64(in, base::Base64Alphabet::Standard, base::Base64Padding::Required,
                                base::Base64UnusedBits::MustBeZero);
  if (!out) throw std::runtime_error("not padded standard Base64: " + in);
  return *out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  // open masks mode with the umask and ignores it for an existing file, so the chmod at the end is
  // what sets the exact bits.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  ssize_t n = ::write(fd, content.data(), content.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) throw std::runtime_error("short write " + path);
  ::chmod(path.c_str(), mode);
}

int fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Keeps setuid, setgid and sticky along with the permission bits, and drops the file type.
  return st.st_mode & 07777;
}

std::vector<std::string> snapshotTree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    // lstat describes a link itself, not its target.
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    std::string line = entry.path().string() + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) line += " " + readFile(entry.path());
    if (S_ISLNK(st.st_mode)) line += " -> " + std::filesystem::read_symlink(entry.path()).string();
    out.push_back(line);
  }
  // Directory order is unspecified; sorting lets two snapshots be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

base::Context timedCtx(std::chrono::seconds bound) {
  return base::Context::withTimeout(base::Context::background(), bound);
}

const base::Context& ctx() {
  static const base::Context c = base::Context::background();
  return c;
}

// canonical throws when the path does not exist.
std::string real(const std::string& path) { return std::filesystem::canonical(path).string(); }

void unsetQuarnelVariables() {
  // Names are collected first because unsetenv may shift the entries of environ during the walk.
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("QUARNEL_")) names.push_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

}  // namespace testkit
