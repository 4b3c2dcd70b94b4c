#include "base/process_environment.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/files.h"

namespace base {
namespace {

// Past the usual bound of one exec's arguments and environment; a larger
// environment is not read.
constexpr size_t kMaxEnvironmentBytes = 1 << 21;

bool isZombie(const std::string& statPath) {
  auto stat = readFileBounded(statPath, 4096);
  if (!stat) return true;
  // "pid (comm) S ...": the name may hold anything, the state follows its last ')'.
  const size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

// The threads of pid, its leader first when it is among them.
std::vector<std::string> threadsOf(const std::string& pid) {
  std::vector<std::string> threads;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    threads.push_back(entry.path().filename().string());
  }
  std::ranges::partition(threads, [&](const std::string& tid) { return tid == pid; });
  return threads;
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

std::optional<std::string> processEnvironment(pid_t pid) {
  const std::string name = std::to_string(pid);
  auto environ = readFileBounded("/proc/" + name + "/environ", kMaxEnvironmentBytes);
  if (environ && !environ->empty()) return *environ;
  // A leader that ended while its other threads run reads as nothing; they
  // share its environment, and their own files show it.
  if (!isZombie("/proc/" + name + "/stat")) return environ ? std::optional<std::string>(*environ) : std::nullopt;
  for (const std::string& tid : threadsOf(name)) {
    if (tid == name) continue;
    auto shared = readFileBounded("/proc/" + name + "/task/" + tid + "/environ", kMaxEnvironmentBytes);
    if (shared && !shared->empty()) return *shared;
  }
  if (environ) return *environ;
  return std::nullopt;
}

bool processEnded(pid_t pid) {
  const std::string name = std::to_string(pid);
  const auto threads = threadsOf(name);
  return std::ranges::all_of(threads, [&](const std::string& tid) {
    return isZombie("/proc/" + name + "/task/" + tid + "/stat");
  });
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
    const auto pid = static_cast<pid_t>(std::stol(name));
    auto environ = processEnvironment(pid);
    if (!environ || !environmentHolds(*environ, entries) || processEnded(pid)) continue;
    found.push_back(pid);
  }
  return found;
}

}  // namespace base
