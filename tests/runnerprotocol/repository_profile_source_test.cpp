#include "runnerprotocol/repository_profile_source.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testkit/table.h"
#include "worker_fixtures.h"

namespace {

using namespace worker_fixtures;
using namespace runnerprotocol;
using base::json::Value;
using testkit::errorText;


EnvironmentBuild buildOfSource() {
  auto b = claimedBuild();
  b.repository_profile_source_digest = std::string(kSourceDigest);
  return b;
}

// The source with one JSON edit applied.
std::string edited(const std::function<void(Value&)>& edit) {
  Value v = *base::json::parse(kSource);
  edit(v);
  return base::json::encode(v).value();
}

std::string validationError(std::string_view raw, const EnvironmentBuild& build = buildOfSource()) {
  return errorText(ValidateRepositoryProfileSource(raw, build.repository_profile_source_digest, build));
}

TEST(RepositoryProfileSource, ValidSourceNormalisedAndPinnedDigest) {
  const auto build = buildOfSource();
  auto source = ValidateRepositoryProfileSource(kSource, kSourceDigest, build);
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ(source->schema, "repository-profile-source-v1");
  EXPECT_EQ(source->runtime_family, "python");
  EXPECT_EQ(source->operating_system, "linux");
  EXPECT_EQ(source->toolchains.at("python"), "3.12");
  EXPECT_EQ(*source->required_capabilities, (std::vector<std::string>{"gpu.none", "net:none"}));
  EXPECT_EQ(*source->dependency.required_access_classes,
            (std::vector<std::string>{"git-source-read", "package-registry-read"}));
  EXPECT_EQ(source->dependency.specification.workspace_links->front().path, ".venv");
  EXPECT_EQ(profileSourceDigest(*source).value(), kSourceDigest);

  // The expected digest must be a digest and agree with the build's.
  EXPECT_EQ(errorText(ValidateRepositoryProfileSource(kSource, std::string(64, '0'), build)),
            std::string("repository profile source digest does not match the build (observed ") +
                std::string(kSourceDigest) + ")");
  auto other = build;
  other.repository_profile_source_digest = hex('0');
  EXPECT_EQ(errorText(ValidateRepositoryProfileSource(kSource, kSourceDigest, other)),
            std::string("repository profile source digest does not match the build (observed ") +
                std::string(kSourceDigest) + ")");
}

TEST(RepositoryProfileSource, SizeTrailingDataAndStrictness) {
  std::string padded(kSource);
  padded.resize(kMaxRepositoryProfileSourceBytes, ' ');
  EXPECT_EQ(validationError(padded), "");
  padded.push_back(' ');
  EXPECT_EQ(validationError(padded), "repository profile source is empty or unbounded");
  EXPECT_EQ(validationError(""), "repository profile source is empty or unbounded");
  EXPECT_EQ(validationError(std::string(kSource) + "{}"), "repository profile source contains trailing data");
  EXPECT_EQ(validationError(std::string(kSource) + " \n\t "), "");
  EXPECT_EQ(validationError("{\"schema\": "), "repository profile source is invalid");
  EXPECT_EQ(validationError(edited([](Value& v) { v["extra"] = 1; })), "repository profile source is invalid");
  EXPECT_EQ(validationError(edited([](Value& v) { v["dependency"]["specification"]["x"] = 1; })),
            "repository profile source is invalid");
  EXPECT_EQ(validationError(edited([](Value& v) { v["profile_version"] = 1.5; })),
            "repository profile source is invalid");
  // Numbers beyond a double cannot be read as the digest's doubles.
  EXPECT_EQ(validationError(R"({"resource_limits": {"x": 1e400}})"), "repository profile source is invalid");
}

TEST(RepositoryProfileSource, NormalisationRules) {
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string want;
  };
  const std::string digestMismatch = "repository profile source digest does not match the build (observed ";
  const Case cases[] = {
      {"schema in capitals", [](Value& v) { v["schema"] = "REPOSITORY-PROFILE-SOURCE-V1"; },
       "repository profile source contract is invalid"},
      {"version 0", [](Value& v) { v["profile_version"] = 0; }, "repository profile source contract is invalid"},
      {"version above a million", [](Value& v) { v["profile_version"] = 1000001; },
       "repository profile source contract is invalid"},
      {"sandbox class padded", [](Value& v) { v["sandbox_class"] = "provider-blind-v1 "; },
       "repository profile source contract is invalid"},
      {"no commands", [](Value& v) { v["commands"] = Value::object(); },
       "repository profile source contract is invalid"},
      {"test policy null", [](Value& v) { v["test_policy"] = nullptr; },
       "repository profile source contract is invalid"},
      {"network mode boolean", [](Value& v) { v["network_policy"]["mode"] = true; },
       "repository profile source network policy is invalid"},
      {"network mode in capitals", [](Value& v) { v["network_policy"]["mode"] = "DENY"; },
       "repository profile source network policy is invalid"},
      {"toolchain name capital", [](Value& v) { v["toolchains"]["Node"] = "20"; },
       "repository profile source toolchains are invalid"},
      {"toolchain name padded", [](Value& v) { v["toolchains"][" node"] = "20"; },
       "repository profile source toolchains are invalid"},
      {"version of 513 bytes", [](Value& v) { v["toolchains"]["uv"] = std::string(513, 'v'); },
       "repository profile source toolchains are invalid"},
      {"capability twice", [](Value& v) { v["required_capabilities"].push_back("gpu.none"); },
       "repository profile capabilities are duplicated"},
      {"capability capital", [](Value& v) { v["required_capabilities"].push_back("GPU"); },
       "repository profile capabilities are invalid"},
      {"lock file twice", [](Value& v) { v["dependency"]["specification"]["lock_files"].push_back("uv.lock"); },
       "repository environment paths are duplicated"},
      {"lock file parent step", [](Value& v) { v["dependency"]["specification"]["lock_files"].push_back("../x"); },
       "repository environment path is invalid"},
      {"link path twice",
       [](Value& v) { v["dependency"]["specification"]["workspace_links"][1]["path"] = "node_modules"; },
       "repository environment workspace links are duplicated"},
      {"access class unknown", [](Value& v) { v["dependency"]["required_access_classes"].push_back("x"); },
       "repository profile access classes are invalid"},
      {"file over its bound",
       [](Value& v) { v["commands"]["big"] = std::string(kMaxRepositoryProfileSourceBytes - 100, 'c'); },
       "repository profile source is empty or unbounded"},
      // Accepted by normalisation, so only the digest tells them apart.
      {"empty capability list", [](Value& v) { v["required_capabilities"] = Value::array(); }, digestMismatch},
      {"version 1000000", [](Value& v) { v["profile_version"] = 1000000; }, digestMismatch},
  };
  for (const auto& c : cases) {
    const std::string got = validationError(edited(c.edit));
    if (c.want == digestMismatch) {
      EXPECT_TRUE(got.starts_with(digestMismatch)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(RepositoryProfileSource, SectionBoundAndBuildAgreement) {
  // A section over its bound inside a file under the file's.
  RepositoryProfileSource source = *base::json::decodeStrict<RepositoryProfileSource>(kSource);
  source.test_policy->emplace("blob", std::string(kMaxRepositoryProfileSourceBytes, 'x'));
  EXPECT_EQ(errorText(source.normalized()), "repository profile source test_policy is invalid");

  // A matching digest but another architecture, toolchain or access order.
  const auto check = [](std::function<void(EnvironmentBuild&)> change) {
    auto build = buildOfSource();
    change(build);
    return validationError(kSource, build);
  };
  EXPECT_EQ(check([](auto& b) { b.architecture = "arm64"; }),
            "repository profile source does not match the immutable build");
  EXPECT_EQ(check([](auto& b) { (*b.toolchains)["python"] = " 3.12 "; }),
            "repository profile source does not match the immutable build");
  EXPECT_EQ(check([](auto& b) {
              b.required_access_classes = std::vector<std::string>{"package-registry-read", "git-source-read"};
            }),
            "repository profile source does not match the immutable build");
  EXPECT_EQ(
      check([](auto& b) { std::swap(b.specification.required_paths->at(0), b.specification.required_paths->at(1)); }),
      "repository profile source does not match the immutable build");
}

TEST(IndexProfileCommands, FirstKeyInByteOrderWins) {
  auto command = [](std::string id, std::string program) {
    return ProfileCommand{.command_id = std::move(id), .argv = {std::move(program)}};
  };
  const std::map<std::string, ProfileCommand> commands = {
      {"b-lint", command("lint", "second")},
      {"a-lint", command("lint", "first")},
      {"test", command("", "by-key")},
      {"c", command("test", "claims-test-first")},
  };
  const auto index = IndexProfileCommands(commands);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("lint").argv[0], "first");
  // "c" sorts before "test", so its command id claims "test" first.
  EXPECT_EQ(index.at("test").argv[0], "claims-test-first");
  EXPECT_TRUE(IndexProfileCommands({}).empty());
}

}  // namespace
