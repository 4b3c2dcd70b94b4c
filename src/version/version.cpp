/*
 * Picks platform and toolchain names by preprocessor tests and combines them with the build's
 * stamp into a readable version line and a short version token. The overloads without a parameter
 * feed builtStamp to the ones that take their input, so the formatting rules can be run on other
 * values.
 */
#include "version/version.h"

#include "base/format.h"
#include "base/strings.h"

namespace version {
namespace {

#if defined(__linux__)
constexpr std::string_view kOs = "linux";
#elif defined(_WIN32)
constexpr std::string_view kOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "darwin";
#else
constexpr std::string_view kOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#else
constexpr std::string_view kArch = "unknown";
#endif

#if defined(__clang__)
// Clang is tested by its own macro because it defines __VERSION__ as well.
constexpr std::string_view kToolchain = "clang " __clang_version__;
#else
constexpr std::string_view kToolchain = "gcc " __VERSION__;
#endif


// Plain ASCII ranges do not depend on the locale and accept negative char values, which
// std::isalnum does not.
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string_view osName() { return kOs; }
std::string_view archName() { return kArch; }

Stamp builtStamp() {
  return Stamp{QS_VERSION, QS_COMMIT, QS_BUILD_TIME, QS_VCS_REVISION, QS_VCS_TIME};
}

std::string String() { return String(builtStamp()); }

std::string String(const Stamp& s) {
  // Commit and time fall back separately, so a line may pair a stamped commit with the source
  // tree's time.
  std::string_view commit = s.commit.empty() ? s.vcsRevision : s.commit;
  std::string_view built = s.buildTime.empty() ? s.vcsTime : s.buildTime;
  if (commit.empty()) commit = "unknown";
  if (built.empty()) built = "unknown";
  return base::sprintf("%s (commit %s, built %s, %s/%s, %s)", s.version, commit, built, kOs, kArch, kToolchain);
}

std::string SoftwareVersion() { return SoftwareVersion(builtStamp().version); }

std::string SoftwareVersion(std::string_view version) {
  const std::string_view v = base::trimSpace(version);
  // The empty test must come before v[0] is read.
  if (v.empty() || v.size() > 64 || !isAlnum(v[0])) return "dev";
  for (char c : v.substr(1)) {
    // "1.2.0+b7" passes, while "1.2 b7" becomes "dev" because of its inner space.
    if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != ':' && c != '-') return "dev";
  }
  return std::string(v);
}

}  // namespace version
