#include "runner/environmentbuild/templates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "testkit/testkit.h"

namespace runner::environmentbuild {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The shell command of the first RUN after `after`, as the builder hands it
// to /bin/sh: continuation lines joined, the RUN flags dropped.
std::string runCommand(std::string_view text, std::string_view after) {
  size_t at = text.find(after);
  EXPECT_NE(at, std::string_view::npos) << after;
  at = text.find("\nRUN ", at);
  EXPECT_NE(at, std::string_view::npos) << after;
  std::string command;
  for (size_t line = at + 5;;) {
    const size_t end = text.find('\n', line);
    std::string_view piece = text.substr(line, end - line);
    const bool continued = piece.ends_with("\\");
    if (continued) piece.remove_suffix(1);
    const std::string_view trimmed = piece.substr(std::min(piece.find_first_not_of(' '), piece.size()));
    if (!trimmed.starts_with("--mount=") && !trimmed.starts_with("--network=")) command.append(piece);
    if (!continued) break;
    line = end + 1;
  }
  return command;
}

// Runs command with sh in dir, with PATH led by dir/bin and the given
// variables; returns the exit status.
int runShell(const std::string& command, const std::string& dir, std::vector<std::string> env) {
  env.push_back("PATH=" + dir + "/bin:/usr/bin:/bin");
  base::ProcessOptions options{.argv = {"/bin/sh", "-c", command}, .dir = dir, .env = env};
  auto result = MUST(base::runProcess(testkit::ctx(), options));
  return result.exitCode;
}

// bwrap running command with sh in /profile of a fresh root file system:
// the system's programs read-only, tools at /fake, and the given binds.
std::vector<std::string> inPrivateRoot(const std::string& tools,
                                       const std::vector<std::pair<std::string, std::string>>& binds,
                                       const std::string& command) {
  std::vector<std::string> argv = {MUST(base::lookPath("bwrap")), "--tmpfs", "/", "--ro-bind", "/usr", "/usr",
                                   "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib", "/lib", "--symlink",
                                   "usr/lib64", "/lib64", "--dev", "/dev", "--proc", "/proc", "--ro-bind", tools,
                                   "/fake"};
  for (const auto& [from, to] : binds) argv.insert(argv.end(), {"--bind", from, to});
  argv.insert(argv.end(), {"--chdir", "/profile", "--die-with-parent", "/bin/sh", "-c", command});
  return argv;
}

void writeTool(const std::string& dir, const std::string& name, const std::string& body) {
  std::filesystem::create_directories(dir + "/bin");
  testkit::writeFile(dir + "/bin/" + name, "#!/bin/sh\n" + body, 0755);
}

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

// uv refuses "--locked" together with "--frozen", and "--group dev" fails
// for a project without that group; "--dev" takes it when it exists.
TEST(BuildTemplates, PythonSyncsTheFrozenLockWithTheDevelopmentGroup) {
  const std::string_view text = pythonUvTemplate();
  EXPECT_TRUE(has(text, "uv sync --frozen --no-install-project --dev --python ")) << text;
  EXPECT_FALSE(has(text, "--locked"));
  EXPECT_FALSE(has(text, "--group"));
}

// The runtime stage refuses malformed build arguments before it copies
// anything into the image.
TEST(BuildTemplates, RuntimeStageChecksTheDigestsAndTheEnvironmentID) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const struct {
    std::string name;
    std::string environmentID;
    std::string agentDigest;
    bool passes;
  } cases[] = {
      {"valid", "node-22.pnpm_9+x", digest, true},
      {"upper-case id", "Node-22", digest, false},
      {"id of 65 bytes", std::string(65, 'a'), digest, false},
      {"upper-case digest", "node-22", "sha256:" + std::string(64, 'A'), false},
      {"short digest", "node-22", "sha256:" + std::string(63, 'a'), false},
      {"digest with a line after", "node-22", digest + "\nsha256:x", false},
  };
  const std::string command = runCommand(nodePnpmTemplate(), " AS runtime\n");
  testkit::TempDir dir;
  for (const auto& c : cases) {
    const int status = runShell(command, dir.str(),
                                {"BASE_RUNNER_IMAGE_DIGEST=" + digest, "BASE_RUNTIME_MANIFEST_DIGEST=" + digest,
                                 "AGENT_RUNNER_IMAGE_DIGEST=" + c.agentDigest, "PROFILE_ENVIRONMENT_ID=" + c.environmentID});
    EXPECT_EQ(status == 0, c.passes) << c.name;
  }
}

// The Node install step against stand-in tools, in a mount namespace with a
// private /profile and build secrets: it needs the nonce and the requested
// versions, hands a registry token over without line breaks, and resets
// pnpm's install-time records.
TEST(BuildTemplates, NodeInstallStepChecksVersionsAndResetsInstallRecords) {
  const std::string command = runCommand(nodePnpmTemplate(), " AS profile-build\n");
  const struct {
    std::string name;
    std::string nonce;
    std::string nodeVersion;
    std::string tokenSecret;  // the build secret's content; empty: none mounted
    bool passes;
    std::string tokenSeen;
  } cases[] = {
      {"valid", "run-1", "22.11.0", "", true, "unset"},
      {"with a registry token", "run-1", "22.11.0", "\ttok\r\nen\n", true, "\ttoken"},
      {"no nonce", "", "22.11.0", "", false, ""},
      {"other node", "run-2", "22.10.0", "", false, ""},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir.join("profile/repository"));
    std::filesystem::create_directories(dir.join("secrets"));
    if (!c.tokenSecret.empty()) testkit::writeFile(dir.join("secrets/package-registry-token"), c.tokenSecret);
    writeTool(dir.str(), "node", "echo v" + c.nodeVersion + "\n");
    writeTool(dir.str(), "corepack", "[ \"$*\" = \"prepare pnpm@9.12.3+sha512.abc --activate\" ]\n");
    writeTool(dir.str(), "pnpm",
              "if [ \"$1\" = --version ]; then echo 9.12.3; exit 0; fi\n"
              "[ \"$*\" = \"install --frozen-lockfile --ignore-scripts\" ] || exit 7\n"
              "printf '%s' \"${NODE_AUTH_TOKEN-unset}\" > /profile/token-seen\n"
              "mkdir -p node_modules\n"
              "printf 'layoutVersion: 5\\nprunedAt: Mon, 14 Dec 2026 23:10:00 GMT\\n' > node_modules/.modules.yaml\n"
              "printf '{\"lastValidatedTimestamp\": 1765753800000, \"x\": 1}' > node_modules/.pnpm-workspace-state-v1.json\n");
    base::ProcessOptions options{
        .argv = inPrivateRoot(dir.join("bin"),
                              {{dir.join("profile"), "/profile"}, {dir.join("secrets"), "/run/secrets"}}, command),
        .env = std::vector<std::string>{"PATH=/fake:/usr/bin:/bin", "PROFILE_BUILD_NONCE=" + c.nonce,
                                        "SOURCE_DATE_EPOCH=0", "NODE_VERSION=22.11.0", "PNPM_VERSION=9.12.3",
                                        "PNPM_SPEC=pnpm@9.12.3+sha512.abc"}};
    const auto result = MUST(base::runProcess(testkit::ctx(), options));
    EXPECT_EQ(result.exitCode == 0, c.passes) << c.name << "\n" << result.stderrData;
    if (!c.passes) continue;
    EXPECT_EQ(testkit::readFile(dir.join("profile/token-seen")), c.tokenSeen) << c.name;
    EXPECT_EQ(testkit::readFile(dir.join("profile/node_modules/.modules.yaml")),
              "layoutVersion: 5\nprunedAt: Thu, 01 Jan 1970 00:00:00 GMT\n");
    EXPECT_EQ(testkit::readFile(dir.join("profile/node_modules/.pnpm-workspace-state-v1.json")),
              R"({"lastValidatedTimestamp": 0, "x": 1})");
    EXPECT_FALSE(std::filesystem::exists(dir.join("profile/repository/node_modules")));
  }
}

// The image step of the runtime stage, run in a mount namespace whose /opt
// is a temporary directory, with stand-ins for the program and `id`.
TEST(BuildTemplates, RuntimeStepKeepsTheEvidenceDropsAReusedBundleAndNeedsUid1000) {
  const std::string command = runCommand(nodePnpmTemplate(), "COPY extend.json /opt/talvendo/profile/extend.json\n");
  const std::string bundle = "/opt/talvendo/dependencies/repository-pnpm";
  const struct {
    std::string name;
    bool reused;
    std::string uid;
    bool passes;
    std::string bundleAtVerify;
  } cases[] = {
      {"fresh bundle", false, "1000", true, "present"},
      {"reused bundle", true, "1000", true, "absent"},
      {"appuser moved", false, "1001", false, "present"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const std::string opt = dir.join("opt");
    std::filesystem::create_directories(opt + "/talvendo/dependencies/repository-pnpm/node_modules/x");
    std::filesystem::create_directories(opt + "/talvendo/profile");
    testkit::writeFile(opt + "/talvendo/profile/extend.json", "{}");
    testkit::writeFile(opt + "/talvendo/dependencies/repository-pnpm/repository-lock.json", "lock");
    testkit::writeFile(opt + "/talvendo/dependencies/repository-pnpm/bundle-manifest.json", "inventory");
    testkit::writeFile(opt + "/talvendo/dependencies/repository-pnpm/node_modules/x/run", "#!/bin/sh\n", 0700);
    writeTool(dir.str(), "quarnel-sabrel",
              "case \"$3\" in\n"
              "extend) mkdir -p /opt/talvendo/environment; echo '{}' > /opt/talvendo/environment/manifest.json;\n"
              "  echo '{\"environment_id\":\"node-22\",\"reused_dependency_bundle\": " +
                  std::string(c.reused ? "true" : "false") + "}';;\n"
              "verify) if [ -d " + bundle + " ]; then echo present; else echo absent; fi > " + dir.join("verify") +
                  ";;\n"
              "*) exit 9;;\nesac\n");
    writeTool(dir.str(), "id", "echo " + c.uid + "\n");
    base::ProcessOptions options{
        .argv = {MUST(base::lookPath("bwrap")), "--dev-bind", "/", "/", "--bind", opt, "/opt", "--die-with-parent",
                 "/bin/sh", "-c", command},
        .env = std::vector<std::string>{"PATH=" + dir.str() + "/bin:/usr/bin:/bin", "PROFILE_ENVIRONMENT_ID=node-22",
                                        "BASE_RUNTIME_MANIFEST_DIGEST=sha256:b", "AGENT_RUNNER_IMAGE_DIGEST=sha256:a"}};
    const auto result = MUST(base::runProcess(testkit::ctx(), options));
    EXPECT_EQ(result.exitCode == 0, c.passes) << c.name << "\n" << result.stderrData;
    EXPECT_EQ(testkit::readFile(dir.join("verify")), c.bundleAtVerify + "\n") << c.name;
    EXPECT_EQ(testkit::readFile(opt + "/talvendo/profile/evidence/repository-lock.json"), "lock") << c.name;
    EXPECT_EQ(testkit::readFile(opt + "/talvendo/profile/evidence/bundle-manifest.json"), "inventory") << c.name;
    if (!c.passes) continue;
    EXPECT_EQ(testkit::fileMode(opt + "/talvendo/profile/evidence/repository-lock.json"), 0444) << c.name;
    EXPECT_EQ(testkit::fileMode(opt + "/talvendo/profile/extend-result.json"), 0444) << c.name;
    EXPECT_EQ(testkit::fileMode(opt + "/talvendo/profile"), 0555) << c.name;
    EXPECT_EQ(std::filesystem::exists(opt + "/talvendo/dependencies/repository-pnpm"), !c.reused) << c.name;
    if (c.reused) continue;
    EXPECT_EQ(testkit::fileMode(opt + "/talvendo/dependencies/repository-pnpm/node_modules/x"), 0555) << c.name;
    EXPECT_EQ(testkit::fileMode(opt + "/talvendo/dependencies/repository-pnpm/node_modules/x/run"), 0555) << c.name;
    EXPECT_EQ(testkit::fileMode(opt + "/talvendo/dependencies/repository-pnpm/repository-lock.json"), 0444) << c.name;
  }
}

// The Python install step against stand-in uv and interpreter, in a mount
// namespace whose /profile, /out and /opt are temporary directories: it
// needs the nonce and the versions, drops uv's install records and bytecode,
// and points the scripts at the bundle's virtual environment.
TEST(BuildTemplates, PythonInstallStepDropsInstallRecordsAndRewritesScripts) {
  const std::string prefix = "/opt/talvendo/dependencies/repository-python-uv/toolchain/python";
  const std::string command =
      runCommand(pythonUvTemplate(), "\"$TALVENDO_PYTHON_PREFIX/bin/python3\" --version)\" = \"Python $PYTHON_VERSION\"\n");
  const std::string uvSync =
      "mkdir -p .venv/bin .venv/lib/site-packages/pkg/__pycache__ .venv/lib/site-packages/pkg-1.0.dist-info\n"
      "printf '#!/profile/.venv/bin/python3\\nimport pkg\\n' > .venv/bin/pkg-run\n"
      "printf '#!/bin/sh\\necho /profile/.venv/\\n' > .venv/bin/other\n"
      "ln -s " + prefix + "/bin/python3 .venv/bin/python\n"
      "echo cached > .venv/lib/site-packages/pkg/__pycache__/x.pyc\n"
      "echo '{}' > .venv/lib/site-packages/pkg-1.0.dist-info/uv_cache.json\n"
      "printf 'pkg/__init__.py,sha256=x,1\\npkg/__pycache__/x.pyc,,\\npkg-1.0.dist-info/uv_cache.json,,\\n'"
      " > .venv/lib/site-packages/pkg-1.0.dist-info/RECORD\n"
      "printf '%s' \"${UV_INDEX_TOKEN-unset}\" > /profile/token-seen\n";
  const struct {
    std::string name;
    std::string nonce;
    std::string uvVersion;
    std::string tokenSecret;  // the build secret's content; empty: none mounted
    bool passes;
    std::string tokenSeen;
  } cases[] = {
      {"valid", "run-1", "uv 0.4.30 (abc 2024-11-05)", "", true, "unset"},
      {"with a registry token", "run-1", "uv 0.4.30", "tok\r\nen\n", true, "token"},
      {"no nonce", "", "uv 0.4.30", "", false, ""},
      {"other uv", "run-1", "uv 0.5.0", "", false, ""},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    for (const char* sub : {"profile/repository", "out"}) std::filesystem::create_directories(dir.join(sub));
    std::filesystem::create_directories(dir.join("opt") + prefix.substr(4) + "/bin");
    std::filesystem::create_directories(dir.join("opt") + prefix.substr(4) + "/lib/__pycache__");
    testkit::writeFile(dir.join("opt") + prefix.substr(4) + "/bin/python3", "#!/bin/sh\necho Python 3.12.4\n", 0755);
    std::filesystem::create_directories(dir.join("secrets"));
    if (!c.tokenSecret.empty()) testkit::writeFile(dir.join("secrets/package-registry-token"), c.tokenSecret);
    writeTool(dir.str(), "uv",
              "if [ \"$1\" = --version ]; then echo '" + c.uvVersion + "'; exit 0; fi\n"
              "[ \"$*\" = \"sync --frozen --no-install-project --dev --python " + prefix +
                  "/bin/python3\" ] || exit 7\n" + uvSync);
    base::ProcessOptions options{
        .argv = inPrivateRoot(dir.join("bin"),
                              {{dir.join("profile"), "/profile"}, {dir.join("out"), "/out"}, {dir.join("opt"), "/opt"},
                               {dir.join("secrets"), "/run/secrets"}},
                              command),
        .env = std::vector<std::string>{"PATH=/fake:/usr/bin:/bin", "PROFILE_BUILD_NONCE=" + c.nonce,
                                        "PYTHON_VERSION=3.12.4", "UV_VERSION=0.4.30",
                                        "TALVENDO_PYTHON_PREFIX=" + prefix}};
    const auto result = MUST(base::runProcess(testkit::ctx(), options));
    EXPECT_EQ(result.exitCode == 0, c.passes) << c.name << "\n" << result.stderrData;
    if (!c.passes) continue;
    EXPECT_EQ(testkit::readFile(dir.join("profile/token-seen")), c.tokenSeen) << c.name;
    const std::string venv = dir.join("out/.venv");
    EXPECT_EQ(testkit::readFile(venv + "/bin/pkg-run"),
              "#!/opt/talvendo/dependencies/repository-python-uv/.venv/bin/python3\nimport pkg\n");
    EXPECT_EQ(testkit::readFile(venv + "/bin/other"), "#!/bin/sh\necho /profile/.venv/\n");
    EXPECT_TRUE(std::filesystem::is_symlink(venv + "/bin/python"));
    EXPECT_EQ(testkit::readFile(venv + "/lib/site-packages/pkg-1.0.dist-info/RECORD"), "pkg/__init__.py,sha256=x,1\n");
    EXPECT_FALSE(std::filesystem::exists(venv + "/lib/site-packages/pkg-1.0.dist-info/uv_cache.json"));
    EXPECT_FALSE(std::filesystem::exists(venv + "/lib/site-packages/pkg/__pycache__"));
    EXPECT_TRUE(std::filesystem::exists(dir.join("out/repository")));
    EXPECT_EQ(testkit::readFile(dir.join("out/toolchain/python/bin/python3")), "#!/bin/sh\necho Python 3.12.4\n");
    EXPECT_FALSE(std::filesystem::exists(dir.join("out/toolchain/python/lib/__pycache__")));
  }
}

// The Go download step against a stand-in go, in a mount namespace with
// private /profile and /tmp: it needs the nonce and the version, keeps the
// module cache (an empty one too) and drops the checksum database records.
TEST(BuildTemplates, GoDownloadStepKeepsTheModuleCacheWithoutChecksumRecords) {
  const std::string command = runCommand(goModulesTemplate(), " AS profile-build\n");
  const struct {
    std::string name;
    std::string nonce;
    std::string goVersion;
    bool withModules;
    bool passes;
  } cases[] = {
      {"modules", "run-1", "1.22.5", true, true},
      {"no dependencies", "run-2", "1.22.5", false, true},
      {"no nonce", "", "1.22.5", true, false},
      {"other go", "run-1", "1.23.0", true, false},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    for (const char* sub : {"profile/repository", "tmp"}) std::filesystem::create_directories(dir.join(sub));
    std::string download = "[ \"$*\" = \"mod download all\" ] || exit 7\n";
    if (c.withModules) {
      // The module cache is read-only, as go leaves it.
      download +=
          "mkdir -p \"$GOMODCACHE/cache/download/sumdb/sum.golang.org/lookup\" \"$GOMODCACHE/example.com/m@v1.0.0\"\n"
          "echo tree > \"$GOMODCACHE/cache/download/sumdb/sum.golang.org/lookup/example.com\"\n"
          "echo package m > \"$GOMODCACHE/example.com/m@v1.0.0/m.go\"\n"
          "chmod -R a-w \"$GOMODCACHE/example.com\" \"$GOMODCACHE/cache\"\n";
    }
    writeTool(dir.str(), "go",
              "if [ \"$1\" = env ]; then echo go" + c.goVersion + "; exit 0; fi\n"
              "[ \"$PWD\" = /profile/repository ] || exit 8\n" + download);
    base::ProcessOptions options{
        .argv = inPrivateRoot(dir.join("bin"), {{dir.join("profile"), "/profile"}, {dir.join("tmp"), "/tmp"}},
                              command),
        .env = std::vector<std::string>{"PATH=/fake:/usr/bin:/bin", "PROFILE_BUILD_NONCE=" + c.nonce,
                                        "GO_VERSION=1.22.5", "GOENV=off", "GOTOOLCHAIN=local"}};
    const auto result = MUST(base::runProcess(testkit::ctx(), options));
    EXPECT_EQ(result.exitCode == 0, c.passes) << c.name << "\n" << result.stderrData;
    if (!c.passes) continue;
    const std::string cache = dir.join("profile/go/pkg/mod");
    EXPECT_TRUE(std::filesystem::is_directory(cache)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(cache + "/cache/download/sumdb")) << c.name;
    EXPECT_EQ(std::filesystem::exists(cache + "/example.com/m@v1.0.0/m.go"), c.withModules) << c.name;
  }
}

// The Go toolchain stage deletes the three known example keys, then refuses
// a toolchain whose source still holds a private key or cannot be searched.
TEST(BuildTemplates, GoToolchainStageRefusesPrivateKeysLeftInTheSource) {
  const std::string command = runCommand(goModulesTemplate(), " AS go-toolchain\n");
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n";
  const std::vector<std::string> known = {"src/crypto/tls/testdata/example-key.pem",
                                          "src/crypto/x509/testdata/test-key.pem",
                                          "src/net/http/internal/testcert/testcert-key.pem"};
  const struct {
    std::string name;
    std::string goVersion;
    std::string extraKey;  // a further file holding a key, relative to the root
    bool withSource;
    bool passes;
  } cases[] = {
      {"only the known keys", "1.22.5", "", true, true},
      {"another key", "1.22.5", "src/vendor/x/key.go", true, false},
      {"other version", "1.22.4", "", true, false},
      {"no source to search", "1.22.5", "", false, false},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const std::string root = dir.join("goroot");
    std::filesystem::create_directories(root);
    if (c.withSource) {
      for (const auto& file : known) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + file).parent_path());
        testkit::writeFile(root + "/" + file, key);
      }
      std::filesystem::create_directories(root + "/src/fmt");
      testkit::writeFile(root + "/src/fmt/print.go", "package fmt\n");
    }
    if (!c.extraKey.empty()) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + c.extraKey).parent_path());
      testkit::writeFile(root + "/" + c.extraKey, "const k = `" + key + "`\n");
    }
    writeTool(dir.str(), "go",
              "if [ \"$2\" = GOVERSION ]; then echo go" + c.goVersion + "; else echo " + root + "; fi\n");
    // The copy into the image's /toolchain is not this test's business.
    writeTool(dir.str(), "mkdir", "exit 0\n");
    writeTool(dir.str(), "cp", "exit 0\n");
    const int status = runShell(command, dir.str(), {"GO_VERSION=1.22.5"});
    EXPECT_EQ(status == 0, c.passes) << c.name;
    if (c.passes) {
      for (const auto& file : known) EXPECT_FALSE(std::filesystem::exists(root + "/" + file)) << file;
    }
  }
}

}  // namespace
}  // namespace runner::environmentbuild
