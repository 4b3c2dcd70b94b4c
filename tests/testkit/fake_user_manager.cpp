/*
 * Writes shell scripts that answer in place of systemd-run and systemctl, steered by small files
 * beside them. systemd-run logs its arguments to calls, then either makes the cgroup itself or,
 * when the mover fifo exists, sends its pid and unit there and polls for moved-<pid>. The mover's
 * thread makes the group, writes the pid into it and creates that file, upon which the script
 * execs its command.
 */
#include "testkit/fake_user_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/testkit.h"

namespace testkit {
namespace {

// Reads its settings from files beside it, so that a serve run as another
// user reaches the same ones.
constexpr char kSystemdRun[] = R"SH(#!/bin/sh
here=$(dirname "$0")
root=$(cat "$here/root")
echo "$*" >> "$here/calls"
unit=
while [ $# -gt 0 ]; do
  case "$1" in
    --unit=*) unit=${1#--unit=} ;;
    --) shift; break ;;
  esac
  shift
done
if [ "$(cat "$here/mode")" = refuse ]; then echo "Failed to start transient scope unit: Access denied" >&2; exit 1; fi
if [ -e "$root/$unit" ]; then echo "Failed to start transient scope unit: Unit $unit was already loaded or has a fragment file." >&2; exit 1; fi
if [ -p "$here/mover" ]; then
  echo "$$ $unit" > "$here/mover"
  n=0
  until [ -e "$here/moved-$$" ]; do n=$((n+1)); [ $n -gt 1000 ] && { echo "no move" >&2; exit 1; }; sleep 0.01; done
else
  mkdir "$root/$unit" && echo $$ > "$root/$unit/cgroup.procs" || exit 1
fi
exec "$@"
)SH";

// Mode "refuse" still reports a version here, so the manager looks reachable while scopes are
// turned down.
constexpr char kSystemctl[] = R"SH(#!/bin/sh
here=$(dirname "$0")
if [ "$(cat "$here/mode")" = down ]; then echo "Failed to connect to bus: No such file or directory" >&2; exit 1; fi
case "$*" in
  "--user show --property=Version --value") echo 252 ;;
  *) echo "unexpected: $*" >&2; exit 1 ;;
esac
)SH";

}  // namespace

void writeFakeUserManager(const std::string& dir, const std::string& root) {
  writeFile(dir + "/systemd-run", kSystemdRun, 0755);
  writeFile(dir + "/systemctl", kSystemctl, 0755);
  writeFile(dir + "/root", root);
  setFakeUserManagerMode(dir, "ok");
}

void setFakeUserManagerMode(const std::string& dir, const std::string& mode) { writeFile(dir + "/mode", mode); }

FakeManagerMover::FakeManagerMover(std::string dir, std::string root, uid_t owner)
    : dir_(std::move(dir)), root_(std::move(root)), owner_(owner) {
  // Made before the thread starts, so a systemd-run begun after construction finds the fifo; the
  // chmod gives 0666 whatever the umask.
  const std::string fifo = dir_ + "/mover";
  ::mkfifo(fifo.c_str(), 0666);
  ::chmod(fifo.c_str(), 0666);
  thread_ = std::thread([this, fifo] {
    for (;;) {
      std::ifstream in(fifo);  // blocks until a writer comes
      for (std::string line; std::getline(in, line);) {
        if (line == "quit") return;
        std::istringstream fields(line);
        pid_t pid = 0;
        std::string unit;
        fields >> pid >> unit;
        // A slash would let the unit name a group elsewhere than directly under root_. A skipped
        // request gets no moved file, so its script gives up after about 1000 polls of 0.01
        // seconds.
        if (pid <= 0 || unit.empty() || unit.find('/') != std::string::npos) continue;
        const std::string group = root_ + "/" + unit;
        if (::mkdir(group.c_str(), 0755) != 0) continue;
        for (const auto& entry : std::filesystem::directory_iterator(group)) {
          (void)::chown(entry.path().c_str(), owner_, owner_);
        }
        (void)::chown(group.c_str(), owner_, owner_);
        std::ofstream(group + "/cgroup.procs") << pid << "\n";
        // Written last: the script runs its command as soon as this file exists, so the pid must
        // be in its group by then.
        writeFile(dir_ + "/moved-" + std::to_string(pid), "");
      }
    }
  });
}

// The thread may be blocked opening the fifo, so quit has to arrive through it before join can
// return.
FakeManagerMover::~FakeManagerMover() {
  { std::ofstream(dir_ + "/mover") << "quit\n"; }
  thread_.join();
}

}  // namespace testkit
