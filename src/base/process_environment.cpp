#include "base/process_environment.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"

namespace base {
namespace {

// Past the usual bound of one exec's arguments and environment; a larger
// environment is not read.
constexpr size_t kMaxEnvironmentBytes = 1 << 21;

bool isZombie(const std::string& pid) {
  auto stat = readFileBounded("/proc/" + pid + "/stat", 4096);
  if (!stat) return true;
  // "pid (comm) S ...": the name may hold anything, the state follows its last ')'.
  const size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

}  // namespace

bool environmentHolds(std::string_view environ, std::span<const std::string> entries) {
  std::vector<bool> found(entries.size(), false);
  for (size_t at = 0; at < environ.size();) {
    const size_t end = std::min(environ.find('\0', at), environ.size());
    const std::string_view entry = environ.substr(at, end - at);
    for (size_t i = 0; i < entries.size(); ++i) found[i] = found[i] || entry == entries[i];
    at = end + 1;
  }
  return std::ranges::all_of(found, [](bool f) { return f; });
}

std::vector<pid_t> processesWithEnvironment(std::span<const std::string> entries) {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name == self || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    auto environ = readFileBounded("/proc/" + name + "/environ", kMaxEnvironmentBytes);
    if (!environ || !environmentHolds(*environ, entries) || isZombie(name)) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace base
