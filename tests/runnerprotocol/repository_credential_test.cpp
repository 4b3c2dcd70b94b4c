#include "runnerprotocol/repository_credential.h"

#include <gtest/gtest.h>

#include "testkit/table.h"
#include "worker_fixtures.h"

namespace {

using namespace worker_fixtures;
using namespace runnerprotocol;
using testkit::checkRows;
using testkit::errorText;

TEST(RepositoryCredentialRequests, Rules) {
  checkRows<GitRepositoryCredentialLeaseInput>(
      repositoryLease(),
      {
          {"valid", [](auto&) {}, ""},
          {"no organization", [](auto& r) { r.organization_uuid.clear(); }, ""},
          {"organization", [](auto& r) { r.organization_uuid = "org 1"; }, "organization_uuid is invalid"},
          {"execution", [](auto& r) { r.runner_execution_uuid.clear(); },
           "runner_execution_uuid is missing or invalid"},
          {"repository", [](auto& r) { r.repository_uuid = "-repo"; }, "repository_uuid is missing or invalid"},
      },
      [](const auto& r) { return r.Validate(); });
  checkRows<EnvironmentBuildRepositoryCredentialLeaseInput>(
      buildRepositoryLease(),
      {
          {"valid", [](auto&) {}, ""},
          {"lease", [](auto& r) { r.environment_build_lease_uuid.clear(); },
           "environment_build_lease_uuid is missing or invalid"},
      },
      [](const auto& r) { return r.Validate(); });
}

TEST(RepositoryCredential, WorkspaceCredentialRules) {
  const auto request = repositoryLease();
  checkRows<GitRepositoryCredential>(
      repositoryCredential(),
      {
          {"valid", [](auto&) {}, ""},
          {"other repository first, whatever else is wrong",
           [](auto& c) {
             c.repository_uuid = "repo-2";
             c.token.clear();
             c.provider = "gitlab";
           },
           "repository credential does not match the owned workspace"},
          {"binding", [](auto& c) { c.binding_uuid.clear(); }, "repository credential binding_uuid is invalid"},
          {"binding key", [](auto& c) { c.broker_binding_key = "k k"; },
           "repository credential broker_binding_key is invalid"},
          {"provider in capitals", [](auto& c) { c.provider = "GitHub"; },
           "repository credential provider identity is invalid"},
          {"three parts", [](auto& c) { c.repository = "acme/widgets/x"; },
           "repository credential provider identity is invalid"},
          {"no slash", [](auto& c) { c.repository = "widgets"; }, "repository credential provider identity is invalid"},
          {"empty owner", [](auto& c) { c.repository = "/widgets"; },
           "repository credential provider identity is invalid"},
          {"owner of 101", [](auto& c) { c.repository = std::string(101, 'o') + "/w"; },
           "repository credential provider identity is invalid"},
          {"owner and name of 100",
           [](auto& c) {
             c.repository = std::string(100, 'o') + "/" + std::string(100, 'n');
             c.scope[1] = "repository:" + c.repository;
           },
           ""},
          {"user name", [](auto& c) { c.username = "oauth2"; }, "repository credential material is invalid"},
          {"4096-byte token", [](auto& c) { c.token = std::string(4096, 'k'); }, ""},
          {"4097-byte token", [](auto& c) { c.token = std::string(4097, 'k'); },
           "repository credential material is invalid"},
          {"token ending in line feed", [](auto& c) { c.token += "\n"; }, "repository credential material is invalid"},
          {"empty token", [](auto& c) { c.token.clear(); }, "repository credential material is invalid"},
          {"expires in 10 s", [](auto& c) { c.expires_at = at(10); }, "repository credential expiry is invalid"},
          {"expires in 65 min", [](auto& c) { c.expires_at = at(3900); }, ""},
          {"a second later", [](auto& c) { c.expires_at = at(3901); }, "repository credential expiry is invalid"},
          {"unparsable expiry", [](auto& c) { c.expires_at = "soon"; }, "repository credential expiry is invalid"},
          {"read twice",
           [](auto& c) {
             c.scope = {"contents:read", "contents:read"};
           },
           "repository credential does not cover exact read acquisition"},
          {"a repeat as third entry", [](auto& c) { c.scope.push_back("contents:read"); },
           "repository credential scope is invalid"},
          {"write grant", [](auto& c) { c.scope[0] = "contents:write"; }, "repository credential scope is invalid"},
          {"other repository", [](auto& c) { c.scope[1] = "repository:acme/other"; },
           "repository credential scope is invalid"},
      },
      [&](const auto& c) { return c.Validate(request, kNow); });
  auto badRequest = request;
  badRequest.workspace_lease_uuid.clear();
  EXPECT_EQ(errorText(repositoryCredential().Validate(badRequest, kNow)), "workspace_lease_uuid is missing or invalid");
}

TEST(RepositoryCredential, EnvironmentBuildCredentialRules) {
  const auto request = buildRepositoryLease();
  checkRows<EnvironmentBuildRepositoryCredential>(
      buildRepositoryCredential(),
      {
          {"valid", [](auto&) {}, ""},
          {"other lease", [](auto& c) { c.environment_build_lease_uuid = "blease-2"; },
           "environment build credential correlation is invalid"},
          {"binding", [](auto& c) { c.broker_binding_key.clear(); }, "environment build credential binding is invalid"},
          {"provider", [](auto& c) { c.provider = "gitlab"; }, "environment build credential material is invalid"},
          {"token", [](auto& c) { c.token = std::string(1, '\0'); },
           "environment build credential material is invalid"},
          {"expiry", [](auto& c) { c.expires_at = at(3901); }, "environment build credential expiry is invalid"},
          {"read twice",
           [](auto& c) {
             c.scope = {"contents:read", "contents:read"};
           },
           "environment build credential is not exact read-only authority"},
          {"a repeat as third entry", [](auto& c) { c.scope.push_back("contents:read"); },
           "environment build credential is not exact read-only authority"},
          {"no scope", [](auto& c) { c.scope.clear(); },
           "environment build credential is not exact read-only authority"},
          {"write grant", [](auto& c) { c.scope[1] = "contents:write"; },
           "environment build credential scope is invalid"},
      },
      [&](const auto& c) { return c.Validate(request, kNow); });
}

}  // namespace
