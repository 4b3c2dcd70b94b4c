#include "testkit/other_uid.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testkit {
namespace {

// Every real, effective, saved and filesystem uid of a live process.
std::set<uid_t> uidsInUse() {
  std::set<uid_t> used;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return used;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      unsigned long id = 0;
      while (ids >> id) used.insert(static_cast<uid_t>(id));
      break;
    }
  }
  ::closedir(proc);
  return used;
}

uid_t choose() {
  // Far above the ids distributions hand out, below the overflow ids, and
  // spread by pid so that test programs running at once rarely share one.
  constexpr uid_t kFirst = 200000;
  constexpr uid_t kSpan = 100000;
  const std::set<uid_t> used = uidsInUse();
  const uid_t start = static_cast<uid_t>(::getpid()) % kSpan;
  for (uid_t i = 0; i < kSpan; ++i) {
    const uid_t candidate = kFirst + (start + i) % kSpan;
    if (used.count(candidate) == 0) return candidate;
  }
  return kFirst;
}

}  // namespace

uid_t otherUid() {
  static const uid_t uid = choose();
  return uid;
}

namespace {
// Chosen before main: forked children of a threaded test call otherUid()
// where reading /proc would not be safe.
[[maybe_unused]] const uid_t kChosenEarly = otherUid();
}  // namespace

std::string otherUidText() { return std::to_string(otherUid()); }

}  // namespace testkit
