// The version values stamped at build time and the texts made from them.
#pragma once

#include <string>
#include <string_view>

namespace version {

struct Stamp {
  std::string_view version;    // release version, e.g. "0.20.46"
  std::string_view commit;     // 40 hexadecimal digits, may be empty
  std::string_view buildTime;  // UTC RFC 3339 with "Z", may be empty
  std::string_view vcsRevision;  // the source tree's revision at build, may be empty
  std::string_view vcsTime;      // that revision's commit time, may be empty
};

// The platform names of this build, lower case as image platforms name them:
// "linux", "windows"; "amd64", "arm64".
std::string_view osName();
std::string_view archName();

// What this binary was built with.
Stamp builtStamp();

// "<version> (commit <c>, built <t>, <os>/<arch>, <toolchain>)"; missing
// commit or time come from the source-tree stamp, else read "unknown".
std::string String();
std::string String(const Stamp& stamp);

// The trimmed release version when it is a safe token of at most 64
// characters ([A-Za-z0-9][A-Za-z0-9._+:-]*), else "dev".
std::string SoftwareVersion();
std::string SoftwareVersion(std::string_view version);

}  // namespace version
