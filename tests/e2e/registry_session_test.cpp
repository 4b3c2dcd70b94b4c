// `runner registry-session azure-refresh` as a user runs it: the flags, and
// configuration failures exiting 10 before anything is sent.
#include <gtest/gtest.h>

#include "testkit/binary.h"

namespace {

using testkit::runBinary;

// Runs the built binary as a child process and checks its exit code, standard output and, where
// the text is fixed, its exact standard error. The environment below imitates a pod with an Azure
// workload identity, so a run gets past the presence of these variables and fails on what the case
// is about. A table drives the failing runs, and a last test covers the command group without a
// subcommand.
const std::map<std::string, std::optional<std::string>> kSessionPodEnv = {
    {"AZURE_CLIENT_ID", "0f8fad5b-d9cb-469f-a165-70867728950e"},
    {"AZURE_TENANT_ID", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
    {"AZURE_FEDERATED_TOKEN_FILE", "/var/run/secrets/azure/tokens/azure-identity-token"},
    {"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
    {"KUBERNETES_SERVICE_PORT", "443"}};

TEST(RegistrySessionCommand, ExitsByTheKindOfFailure) {
  // An empty err means standard error is not compared, not that it must be empty.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const std::vector<std::string> refresh = {"runner", "registry-session", "azure-refresh"};
  // Copies the prefix for each call, so no case sees another's flags.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = refresh;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Order of checks matters: the first case has no token either, yet expects the registry message,
  // so the name must be judged before the token path. Usage mistakes exit 1, apart from
  // configuration's 10.
  const std::vector<Case> cases = {
      {"not a login server",
       with({"--registry", "example12.azurecr.io.evil", "--namespace", "builds", "--secret", "pull"}), 10,
       "Error: registry session configuration invalid: registry must be one ACR login server\n"},
      // This machine has no projected token: the refresh stops at the path check.
      {"no projection", with({"--registry", "example12.azurecr.io", "--namespace", "builds", "--secret", "pull"}), 10,
       "Error: registry session configuration invalid: Azure federated token root is unavailable\n"},
      {"a flag missing", with({"--registry", "example12.azurecr.io", "--namespace", "builds"}), 1, ""},
      {"a positional argument",
       with({"--registry", "example12.azurecr.io", "--namespace", "builds", "--secret", "pull", "extra"}), 1, ""},
  };
  for (const auto& c : cases) {
    const auto run = runBinary(c.args, {.env = kSessionPodEnv});
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err) << c.name;
    }
  }
}

TEST(RegistrySessionCommand, GroupAloneShowsItsHelp) {
  // Without a subcommand the help goes to standard output and counts as success.
  const auto run = runBinary({"runner", "registry-session"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("azure-refresh"), std::string::npos) << run.out;
}

}  // namespace
