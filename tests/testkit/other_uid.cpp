#include "testkit/other_uid.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace testkit {

uid_t otherUid() {
  static const uid_t chosen = [] {
    std::set<uid_t> used;
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        struct stat st {};
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' &&
            ::stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) == 0) {
          used.insert(st.st_uid);
        }
      }
      ::closedir(proc);
    }
    // Spread over the range, so that test programs running at once seldom
    // meet on one uid.
    const uid_t start = 60000 + static_cast<uid_t>(::getpid()) % 5000;
    for (uid_t i = 0; i < 5001; ++i) {
      const uid_t uid = 60000 + (start - 60000 + i) % 5001;
      if (uid != 65534 && !used.contains(uid)) return uid;
    }
    return static_cast<uid_t>(64999);
  }();
  return chosen;
}

}  // namespace testkit
