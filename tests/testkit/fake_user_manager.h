// A stand-in for the user's service manager, which this machine lacks:
// systemd-run and systemctl that make each scope as a real group of the
// cgroup v2 hierarchy.
#pragma once

#include <string>

namespace testkit {

// Writes systemd-run and systemctl into dir. systemd-run makes the scope's
// group <root>/<unit> and moves itself in before it runs the command (a name
// already there is refused with the manager's words); systemctl answers
// "--user show --property=Version" and, for a unit whose group is there,
// "--property=ControlGroup" with <rel>/<unit> (rel: root's path under the
// mount).
void writeFakeUserManager(const std::string& dir, const std::string& root, const std::string& rel);

// How the stand-in behaves from now on: "ok"; "down" (systemctl cannot
// reach it); "refuse" (systemd-run refuses every scope); "elsewhere"
// (systemctl names a group that is not the unit's).
void setFakeUserManagerMode(const std::string& dir, const std::string& mode);

}  // namespace testkit
