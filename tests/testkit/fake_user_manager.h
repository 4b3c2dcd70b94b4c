// A stand-in for the user's service manager, which this machine lacks:
// systemd-run and systemctl that make each scope as a real group of the
// cgroup v2 hierarchy.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>

namespace testkit {

// Writes systemd-run and systemctl into dir. systemd-run makes the scope's
// group <root>/<unit>, moves itself in and then runs the command in place (a
// scope already there is refused with the manager's words); systemctl
// answers "--user show --property=Version".
void writeFakeUserManager(const std::string& dir, const std::string& root);

// How the stand-in behaves from now on: "ok"; "down" (systemctl cannot
// reach it); "refuse" (systemd-run refuses every scope).
void setFakeUserManagerMode(const std::string& dir, const std::string& mode);

// Makes the scopes of the stand-in in dir on its behalf, as root, for a
// systemd-run of a user who may not move itself out of its own group (a
// real user manager asks the system's manager to). Each scope's group is
// then the user's, as a real user manager's groups are.
class FakeManagerMover {
 public:
  FakeManagerMover(std::string dir, std::string root, uid_t owner);
  ~FakeManagerMover();
  FakeManagerMover(const FakeManagerMover&) = delete;
  FakeManagerMover& operator=(const FakeManagerMover&) = delete;

 private:
  std::string dir_, root_;
  uid_t owner_;
  std::thread thread_;
};

}  // namespace testkit
