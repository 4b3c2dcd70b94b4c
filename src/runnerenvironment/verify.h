// The manifest-level verification that runs where environments exist.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "runnerenvironment/manifest.h"

namespace runnerenvironment {

// The platform ("runner environment platform does not match this host"),
// the Agent Runner digest, the probes and every bundle. Called by Verify
// after the schema and environment_id checks.
[[nodiscard]] base::Result<VerifiedManifest> verifyOnHost(const base::Context& ctx, const VerifyOptions& options,
                                                          const Manifest& manifest);

// Runs a toolchain's probe under the timeout and requires its output to
// name the version. Errors: "runner environment toolchain <name> probe is
// invalid", "... probe timed out", "... probe failed: <cause>", "... does
// not report version <version>".
[[nodiscard]] base::Result<> probeToolchain(const base::Context& ctx, const std::string& name,
                                            const Toolchain& toolchain, base::Duration timeout);

// The toolchain names and versions, then each probe.
[[nodiscard]] base::Result<> checkToolchains(const base::Context& ctx,
                                             const std::map<std::string, Toolchain>& toolchains,
                                             base::Duration timeout);

}  // namespace runnerenvironment
