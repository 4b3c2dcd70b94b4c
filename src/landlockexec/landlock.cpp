/*
 * Wraps the Landlock system calls that confine a thread and whatever it later starts.
 * Ruleset::create fixes which rights are handled, and so denied by default; allow then adds
 * exceptions one open file at a time, and enforce puts the result in force for good. Rules must
 * therefore be added before enforce, while scopeSignalsToDescendants builds and enforces a ruleset
 * without any.
 */
#include "landlockexec/landlock.h"

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace landlockexec {
namespace {

// The ruleset attribute of ABI 6 and later; an older kernel accepts it as
// long as the fields it does not know are zero.
struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;
  uint64_t scoped;
};

constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

uint64_t handledFsRights(int abi) {
  // Bits 0 to 12, 0x1fff. The kernel refuses a right it does not know, so later bits wait for
  // their ABI: 3 and 4 give 0x7fff, 5 gives 0xffff.
  uint64_t rights = (fs::kMakeSym << 1) - 1;  // ABI 1: execute .. make_sym
  if (abi >= 2) rights |= fs::kRefer;
  if (abi >= 3) rights |= fs::kTruncate;
  if (abi >= 5) rights |= fs::kIoctlDev;
  return rights;
}

}  // namespace

int abiVersion() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

base::Result<Ruleset> Ruleset::create(int abi, bool denyTcp, bool scopeAbstractUnix) {
  RulesetAttr attr{};
  attr.handledAccessFs = handledFsRights(abi);
  if (denyTcp) attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
  // Below ABI 6 this stays zero, or the kernel would refuse the longer attribute.
  if (abi >= kScopeAbi) attr.scoped = kScopeSignal | (scopeAbstractUnix ? kScopeAbstractUnixSocket : 0);
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!fd) return base::fail(base::syscallError("landlock_create_ruleset", errno));
  return Ruleset(std::move(fd), attr.handledAccessFs);
}

base::Result<> scopeSignalsToDescendants() {
  // Only the scope: the kernel refuses a bit it does not know, so success
  // means the scope is in force.
  RulesetAttr attr{};
  attr.scoped = kScopeSignal;
  base::UniqueFd fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!fd) return base::fail(base::syscallError("landlock_create_ruleset", errno));
  return Ruleset(std::move(fd), 0).enforce();
}

base::Result<> Ruleset::allow(int fd, uint64_t access, bool directory) {
  landlock_path_beneath_attr rule{};
  // The kernel rejects unhandled rights, and directory rights on a plain file: kReadWrite on one
  // shrinks to execute, write, read and truncate.
  rule.allowed_access = access & handledFs_ & (directory ? ~uint64_t(0) : fs::kFileRights);
  rule.parent_fd = fd;
  // The kernel refuses an empty rule; skipping it grants nothing.
  if (rule.allowed_access == 0) return {};
  if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return base::fail(base::syscallError("landlock_add_rule", errno));
  }
  return {};
}

base::Result<> Ruleset::enforce() {
  // Without this an unprivileged thread may not restrict itself, so it comes first; it stays set
  // even if the next call fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return base::fail(base::syscallError("prctl", errno));
  if (::syscall(SYS_landlock_restrict_self, fd_.get(), 0) != 0) {
    return base::fail(base::syscallError("landlock_restrict_self", errno));
  }
  return {};
}

}  // namespace landlockexec
