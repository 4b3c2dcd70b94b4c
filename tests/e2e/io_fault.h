// The preloaded write-fault shim of the built program's runs: armed and
// disarmed through its control file in the run's directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/loopback_control_plane.h"

namespace e2e {

// The shim's control file in the run's directory.
class IoFault {
 public:
  explicit IoFault(RecoveryRun& run) : control_(run.dir.join("io-fault")) {
    run.serveEnv["LD_PRELOAD"] = QS_IO_FAULT_SHIM;
    run.serveEnv["QS_IO_FAULT_FILE"] = control_;
    // A sanitized build's runtime wants to be loaded first; the shim is.
    run.serveEnv["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  }
  // ops "write", "sync" or "all"; count 0 fails every matching call after
  // the skipped ones.
  void arm(const std::string& ops, const std::string& error, int skip, int count,
           const std::string& files = "runner.db,runner.db-wal") {
    const std::string aside = control_ + ".new";
    std::ofstream(aside, std::ios::trunc)
        << "fault-" << ++armed_ << ' ' << ops << ' ' << error << ' ' << skip << ' ' << count << ' ' << files << '\n';
    std::filesystem::rename(aside, control_);
  }
  void disarm() { std::filesystem::remove(control_); }
  // The failures made, "<id> <call> <path>" each.
  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    std::ifstream in(control_ + ".log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string control_;
  int armed_ = 0;
};

}  // namespace e2e
