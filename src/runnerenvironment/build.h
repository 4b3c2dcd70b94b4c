// Producing manifests from dependency bytes a trusted image build has
// already materialised: a base build, and the extension of a verified base
// with one bundle. Nothing is installed here; toolchains are only probed.
#pragma once

#include "base/context.h"
#include "base/duration.h"
#include "base/result.h"
#include "runnerenvironment/manifest.h"

namespace runnerenvironment {

// Probes the toolchains, inventories each bundle (writing its lock and
// bundle manifests below its root) and writes the runtime manifest, in
// canonical JSON, at runtime_manifest_path. Bundles are listed in the
// manifest by repository-lock digest. Errors, first checks:
//   "runner environment build schema is unsupported"
//   "runner environment build environment_id is unsafe"
// then "runner environment build platform does not match the builder",
// "runner environment build Agent Runner digest is invalid", the probe
// timeout's, the toolchains', "resolve dependency catalog root: <cause>",
// the output path's, "runner environment manifest must be outside the
// dependency root", and each bundle's.
[[nodiscard]] base::Result<BuildResult> BuildWithOptions(const base::Context& ctx, const BuildSpec& spec,
                                                         base::Duration probeTimeout);

// Verifies the base manifest (it must have the given digest), checks the
// required toolchains against it, inventories the one bundle and writes the
// base manifest with that bundle added (replacing the base's bundle for the
// same repository lock) under the extension's environment_id. When the base
// already admits an identical bundle at another root, the manifest keeps the
// base's and the result says reused_dependency_bundle. Errors in order:
// schema, environment_id, base digest, Agent Runner digest, probe timeout,
// "resolve dependency catalog root: <cause>", the output path's, "runner
// environment manifest must be outside the dependency root", "verify base
// runner environment: <cause>", "runner environment base manifest digest
// does not match", "runner environment base platform does not match the
// builder", "runner environment base toolchain <name> does not provide
// version <version>", then the bundle's.
[[nodiscard]] base::Result<BuildResult> ExtendWithOptions(const base::Context& ctx, const ExtendSpec& spec,
                                                          base::Duration probeTimeout);

}  // namespace runnerenvironment
