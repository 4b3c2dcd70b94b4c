#include "testkit/fake_user_manager.h"

#include <sys/stat.h>

#include "testkit/testkit.h"

namespace testkit {
namespace {

// Each reads its settings from files beside it, so that a serve run as
// another user reaches the same ones.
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
mkdir "$root/$unit" 2>/dev/null || { echo "Failed to start transient scope unit: Unit $unit was already loaded or has a fragment file." >&2; exit 1; }
echo $$ > "$root/$unit/cgroup.procs"
exec "$@"
)SH";

constexpr char kSystemctl[] = R"SH(#!/bin/sh
here=$(dirname "$0")
mode=$(cat "$here/mode")
if [ "$mode" = down ]; then echo "Failed to connect to bus: No such file or directory" >&2; exit 1; fi
case "$*" in
  "--user show --property=Version --value") echo 252 ;;
  "--user show --property=ControlGroup --value -- "*)
    unit=${*##* }
    if [ "$mode" = elsewhere ]; then echo "/app.slice/$unit/../other.scope"; exit 0; fi
    if [ -d "$(cat "$here/root")/$unit" ]; then echo "$(cat "$here/rel")/$unit"; else echo; fi ;;
  *) echo "unexpected: $*" >&2; exit 1 ;;
esac
)SH";

}  // namespace

void writeFakeUserManager(const std::string& dir, const std::string& root, const std::string& rel) {
  writeFile(dir + "/systemd-run", kSystemdRun, 0755);
  writeFile(dir + "/systemctl", kSystemctl, 0755);
  writeFile(dir + "/root", root);
  writeFile(dir + "/rel", rel);
  setFakeUserManagerMode(dir, "ok");
}

void setFakeUserManagerMode(const std::string& dir, const std::string& mode) { writeFile(dir + "/mode", mode); }

}  // namespace testkit
