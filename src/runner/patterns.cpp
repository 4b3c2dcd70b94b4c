/*
 * Holds the regular expressions that check identifiers, digests and names or recognise phrases in
 * messages, and lends them out as const references. The macro gives a pattern its own accessor,
 * which compiles it on the first call and reuses it afterwards; concurrent first callers wait for
 * that one initialisation. The Git output patterns are instead chosen by index, and two small
 * string sets are built once in the same way.
 */
#include "runner/patterns.h"

#include <re2/re2.h>

namespace runner::patterns {
namespace {

// "^"/"$" anchor at the whole text unless (?m) is given, as the patterns'
// texts assume; RE2's default (non-POSIX) syntax does exactly that.
const re2::RE2& compile(const char* text) {
  // RE2 does not throw on a malformed text: it logs the error and the object then matches nothing,
  // so a mistyped pattern shows up as failed matches.
  auto* re = new re2::RE2(text);  // lives for the process, like the text
  return *re;
}

}  // namespace

// The static is only a reference to an object that is never deleted, so a pattern stays usable
// while static destructors run at exit.
#define QS_PATTERN(name, text)                 \
  const re2::RE2& name() {                     \
    static const re2::RE2& re = compile(text); \
    return re;                                 \
  }

// One leading character plus up to 127 more allows 1 to 128: "a:b" passes, ":a" and an empty text
// do not.
QS_PATTERN(safeOpaqueIdentifier, R"(^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$)")
QS_PATTERN(gitObjectID, R"(^(?:[0-9a-fA-F]{40}|[0-9a-fA-F]{64})$)")
QS_PATTERN(lowerHexSHA256, R"(^[0-9a-f]{64}$)")
QS_PATTERN(deliveryName, R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$)")
QS_PATTERN(diagnosticRedaction,
           R"((?i)(?:[a-z][a-z0-9+.-]*://\S*|git@\S+|(?:^|\s)(?:/|~/|[A-Za-z]:[\\/])\S*|)"
           R"((?:token|secret|password|credential|private[_\- ]?key)\s*[:=]\s*\S+))")
QS_PATTERN(leaseLoss,
           R"((?i)workspace lease is already terminal|runner execution is owned by another instance|)"
           R"(workspace lease ownership does not match|workspace lease was not found)")
QS_PATTERN(terminalInstance, R"((?i)terminal runner instances must use a new executor_key|not heartbeat-eligible)")
QS_PATTERN(observationSequence, R"(expected observation sequence (\d+), got (\d+))")
QS_PATTERN(providerRepositoryPart, R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$)")
QS_PATTERN(workflowPermissionRefusal,
           R"((?i)(?:refusing to allow an? (?:GitHub App|OAuth App|Personal Access Token|integration)[^\n]*to create )"
           R"(or update workflow|without `?workflows`? (?:permission|scope)))")
QS_PATTERN(remotePolicyDecline,
           R"((?i)protected branch hook declined|pre-receive hook declined|hook declined|\bGH00[0-9]\b|\bGH01[0-9]\b|)"
           R"(repository rule violations|push declined due to)")
QS_PATTERN(remoteRejected, R"((?i)\[remote rejected\])")
QS_PATTERN(transientRemoteFailure,
           R"((?i)cannot lock ref|failed to lock|unable to lock|internal server error|timed? ?out|)"
           R"(temporar(?:y|ily)|try again|service unavailable|unpacker error|unpack failed)")
QS_PATTERN(wheelFileName, R"(^[A-Za-z0-9][A-Za-z0-9._+-]{0,199}\.whl$)")
QS_PATTERN(distributionSeparator, R"([-_.]+)")
QS_PATTERN(imageDigest, R"(^sha256:[0-9a-f]{64}$)")
QS_PATTERN(verificationDigest, R"(^[0-9a-f]{64}$)")
QS_PATTERN(dnsLabel, R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)")
QS_PATTERN(imageReferenceName, R"(^[A-Za-z0-9][A-Za-z0-9._:/-]{0,511}$)")
QS_PATTERN(imageRepository, R"(^[a-z0-9][a-z0-9.-]*(?::[1-9][0-9]{0,4})?(?:/[a-z0-9][a-z0-9._-]{0,127})+$)")
QS_PATTERN(labelKey, R"(^(?:[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?/)?[A-Za-z0-9]([A-Za-z0-9._-]{0,61}[A-Za-z0-9])?$)")
QS_PATTERN(serviceHost, R"(^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$)")
QS_PATTERN(serviceAccountToken, R"(^[A-Za-z0-9._-]+$)")
QS_PATTERN(integrationTestID, R"(^[a-z0-9][a-z0-9._-]{0,63}$)")
QS_PATTERN(managedIdentityClientID, R"(^[0-9a-fA-F-]{36}$)")
QS_PATTERN(lockPackageName, R"re((?m)^name = "([^"]+)")re")
QS_PATTERN(lockWheelPath, R"re(path = "([^"]+\.whl)")re")

#undef QS_PATTERN

const re2::RE2& gitOutputRedaction(int index) {
  // The index must be 0 to 3, as nothing checks it; the first call compiles all four.
  static const re2::RE2* all[] = {
      &compile(R"((?i)\b(?:https?|ssh|git|file)://\S+)"),
      &compile(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+:\S+)"),
      &compile(R"(\b(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}/\S+)"),
      &compile(R"((?i)\b(?:authorization|credential|password|secret|token)\s*[:=]\s*\S+)"),
  };
  return *all[index];
}

// Group 1 is the character before the path, or empty at the start of the text, so a replacement
// can put it back: "in /srv/x" matches from the space on, while the slash in "a/b" follows a
// letter and does not match. Index 1 takes drive-letter paths.
const re2::RE2& gitOutputPath(int index) {
  static const re2::RE2* all[] = {
      &compile(R"((^|[^A-Za-z0-9._-])(?:~/|/)\S+)"),
      &compile(R"((^|[^A-Za-z0-9._-])[A-Za-z]:[\\/]\S+)"),
  };
  return *all[index];
}

const std::set<std::string>& runtimeStopReasons() {
  static const std::set<std::string> s = {"step_budget_exhausted"};
  return s;
}

const std::set<std::string>& toolchainRootKinds() {
  static const std::set<std::string> s = {"go-mod"};
  return s;
}

// Searches anywhere in the text, so only a pattern with its own ^ and $ tests the whole of it.
bool matches(const re2::RE2& pattern, const std::string& text) { return re2::RE2::PartialMatch(text, pattern); }

}  // namespace runner::patterns
