// The runner's shared regular expressions (RE2: linear time on remote
// text). Each is compiled once, on first use, and read-only afterwards.
#pragma once

#include <set>
#include <string>

namespace re2 {
class RE2;
}

namespace runner::patterns {

// Identifier and digest forms.
const re2::RE2& safeOpaqueIdentifier();
const re2::RE2& gitObjectID();
const re2::RE2& lowerHexSHA256();
const re2::RE2& deliveryName();

// Diagnostics and the broker's reading of control-plane refusals.
const re2::RE2& diagnosticRedaction();
const re2::RE2& leaseLoss();
const re2::RE2& terminalInstance();
const re2::RE2& observationSequence();  // group 1: the expected sequence

// Agent runtime and session dependencies.
const std::set<std::string>& runtimeStopReasons();
const std::set<std::string>& toolchainRootKinds();

// Trusted Git delivery.
const re2::RE2& providerRepositoryPart();
const re2::RE2& workflowPermissionRefusal();
const re2::RE2& remotePolicyDecline();
const re2::RE2& remoteRejected();
const re2::RE2& transientRemoteFailure();
const re2::RE2& gitOutputRedaction(int index);  // 0..3
const re2::RE2& gitOutputPath(int index);       // 0..1

// Environment builds and integration tests.
const re2::RE2& wheelFileName();
const re2::RE2& distributionSeparator();
const re2::RE2& imageDigest();
const re2::RE2& verificationDigest();
const re2::RE2& dnsLabel();
const re2::RE2& imageReferenceName();
const re2::RE2& imageRepository();
const re2::RE2& labelKey();
const re2::RE2& serviceHost();
const re2::RE2& serviceAccountToken();
const re2::RE2& integrationTestID();
const re2::RE2& managedIdentityClientID();
const re2::RE2& lockPackageName();  // group 1: the name
const re2::RE2& lockWheelPath();    // group 1: the path

// Whether the whole text matches an anchored pattern (or the pattern occurs,
// for unanchored ones).
bool matches(const re2::RE2& pattern, const std::string& text);

}  // namespace runner::patterns
