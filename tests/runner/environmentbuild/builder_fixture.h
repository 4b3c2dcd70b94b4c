// A valid builder configuration over a temporary directory: a fake buildctl
// executable, TLS files for a remote daemon and a private work root.
#pragma once

#include <string>

#include "runner/environmentbuild/config.h"
#include "testkit/testkit.h"

namespace runner::environmentbuild::testing {

inline const std::string kBaseDigest = "sha256:" + std::string(64, 'b');
inline const std::string kManifestDigest = "sha256:" + std::string(64, 'c');
inline const std::string kAgentDigest = "sha256:" + std::string(64, 'd');
inline const std::string kNodeDigest = "sha256:" + std::string(64, 'e');
inline const std::string kGoDigest = "sha256:" + std::string(64, 'f');
inline const std::string kPythonDigest = "sha256:" + std::string(64, '1');

inline EnvironmentBuilderConfig validConfig(const testkit::TempDir& dir) {
  const std::string buildctl = testkit::real(dir.str()) + "/buildctl";
  if (!std::filesystem::exists(buildctl)) testkit::writeFile(buildctl, "#!/bin/sh\nexit 0\n", 0755);
  EnvironmentBuilderConfig c;
  c.schema = "talvendo.environment-builder-config-v1";
  c.buildctl_path = buildctl;
  c.buildkit_address = "unix:///run/buildkit/buildkitd.sock";
  c.verification_namespace = "environment-verify";
  c.registry_secret = "registry-pull";
  c.output_repository = "registry.example.com:5000/environments/runner";
  c.private_work_root = testkit::real(dir.str()) + "/work";
  c.base_image_digest = kBaseDigest;
  c.base_runtime_manifest_digest = kManifestDigest;
  c.agent_runner_digest = kAgentDigest;
  c.base_images = {{kBaseDigest, "registry.example.com/base/runner@" + kBaseDigest}};
  c.node_toolchain_images = {{"22.11.0", "docker.io/library/node@" + kNodeDigest}};
  c.pnpm_specs = {{"9.12.3", "pnpm@9.12.3+sha512.abc"}};
  c.go_toolchain_images = {{"1.23.4", "docker.io/library/golang@" + kGoDigest}};
  c.python_toolchain_images = {{"3.12.8", "docker.io/library/python@" + kPythonDigest}};
  return c;
}

}  // namespace runner::environmentbuild::testing
