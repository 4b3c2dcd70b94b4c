#include "runner/environmentbuild/templates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::environmentbuild {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What the materializer's buildctl arguments and the image rely on: the
// stages its outputs name, the arguments it passes, the bundle and the two
// commands run inside the image.
TEST(BuildTemplates, DeclareTheStagesArgumentsAndBundleTheBuildUses) {
  const struct {
    std::string name;
    std::string_view text;
    std::vector<std::string> familyArgs;
    std::string bundle;
  } templates[] = {
      {"node", nodePnpmTemplate(), {"NODE_TOOLCHAIN_IMAGE", "NODE_VERSION", "PNPM_VERSION", "PNPM_SPEC"},
       "repository-pnpm"},
      {"go", goModulesTemplate(), {"GO_TOOLCHAIN_IMAGE", "GO_VERSION"}, "repository-go-mod"},
      {"python", pythonUvTemplate(), {"PYTHON_TOOLCHAIN_IMAGE", "PYTHON_VERSION", "UV_VERSION"},
       "repository-python-uv"},
  };
  for (const auto& t : templates) {
    EXPECT_TRUE(t.text.starts_with("# syntax=docker/dockerfile:1\n")) << t.name;
    for (const std::string arg : {"BASE_RUNNER_IMAGE", "BASE_RUNNER_IMAGE_DIGEST", "BASE_RUNTIME_MANIFEST_DIGEST",
                                  "AGENT_RUNNER_IMAGE_DIGEST", "PROFILE_ENVIRONMENT_ID", "PROFILE_BUILD_NONCE"}) {
      EXPECT_TRUE(has(t.text, "\nARG " + arg + "\n")) << t.name << " " << arg;
    }
    EXPECT_TRUE(has(t.text, "\nARG SOURCE_DATE_EPOCH=0\n")) << t.name;
    for (const auto& arg : t.familyArgs) EXPECT_TRUE(has(t.text, "\nARG " + arg + "\n")) << t.name << " " << arg;
    for (const std::string stage : {" AS profile-build\n", " AS runtime\n", " AS evidence\n"}) {
      EXPECT_TRUE(has(t.text, stage)) << t.name << stage;
    }
    EXPECT_EQ(has(t.text, " AS go-toolchain\n"), t.name == "go") << t.name;
    EXPECT_TRUE(has(t.text, "COPY --from=repository ")) << t.name;
    EXPECT_TRUE(has(t.text, "test -n \"$PROFILE_BUILD_NONCE\"")) << t.name;
    EXPECT_TRUE(has(t.text, "bundle=/opt/talvendo/dependencies/" + t.bundle + ";")) << t.name;
    EXPECT_TRUE(has(t.text, "quarnel-sabrel runner environment extend --spec /opt/talvendo/profile/extend.json"))
        << t.name;
    EXPECT_TRUE(has(t.text, "quarnel-sabrel runner environment verify --manifest "
                            "/opt/talvendo/environment/manifest.json")) << t.name;
    EXPECT_TRUE(has(t.text, "COPY --from=runtime /opt/talvendo/environment/manifest.json /runtime-manifest.json"))
        << t.name;
    EXPECT_TRUE(has(t.text, "\nUSER 1000\n")) << t.name;
    EXPECT_FALSE(has(t.text, "BUNDLE")) << t.name;
  }
}

}  // namespace
}  // namespace runner::environmentbuild
