#include "runnerprotocol/local_tool_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "testkit/table.h"

namespace {

using runnerprotocol::LocalToolPolicy;

void remove(std::vector<std::string>& tools, const std::string& name) {
  tools.erase(std::remove(tools.begin(), tools.end(), name), tools.end());
}

TEST(LocalToolPolicy, RulesInOrder) {
  const std::vector<testkit::Row<LocalToolPolicy>> rows = {
      {"coding", [](auto&) {}, ""},
      {"sandbox", [](auto& p) { p = fixtures::sandboxPolicy(); }, ""},
      {"protocol", [](auto& p) { p.protocol_version = "runner-local-tools-v1"; },
       "unsupported protocol_version \"runner-local-tools-v1\""},
      {"code exec", [](auto& p) { p.code_exec_enabled = false; }, "code_exec_enabled must be true"},
      {"shell exec", [](auto& p) { p.shell_exec_enabled = false; },
       "shell_exec_enabled must be true for immutable profile commands"},
      {"runtime profile", [](auto& p) { p.runtime_profile = "software-development-v1"; },
       "unsupported local tool runtime_profile \"software-development-v1\""},
      {"missing and unexpected",
       [](auto& p) {
         remove(p.allowed_tools, "git.log");
         p.allowed_tools.push_back("shell.exec");
       },
       "allowed_tools is not the reviewed v2 surface (missing: [git.log], unexpected: [shell.exec])"},
      {"reordered with a repeat",
       [](auto& p) {
         std::reverse(p.allowed_tools.begin(), p.allowed_tools.end());
         p.allowed_tools.push_back("workspace.search");
       },
       ""},
      {"unexpected repeated",
       [](auto& p) {
         p.allowed_tools.insert(p.allowed_tools.end(), {"x", "y", "x"});
       },
       "allowed_tools is not the reviewed v2 surface (missing: [], unexpected: [x y x])"},
      {"missing in surface order",
       [](auto& p) {
         remove(p.allowed_tools, "test.run");
         remove(p.allowed_tools, "profile.commands");
       },
       "allowed_tools is not the reviewed v2 surface (missing: [profile.commands test.run], unexpected: [])"},
      {"sandbox given coding tools", [](auto& p) { p.runtime_profile = "sandbox-v1"; },
       "allowed_tools is not the reviewed sandbox-v1 surface (missing: [sandbox.files.list sandbox.files.read "
       "sandbox.files.write sandbox.files.search sandbox.run sandbox.package sandbox.status], unexpected: "
       "[profile.commands workspace.read_file workspace.replace workspace.write_file workspace.list_files "
       "workspace.search git.status git.diff git.add git.commit git.log workspace.run_command test.run])"},
      {"request 0 before later limits",
       [](auto& p) {
         p.max_request_bytes = 0;
         p.max_search_matches = 201;
       },
       "max_request_bytes exceeds its hard bound"},
      {"request 65537", [](auto& p) { p.max_request_bytes = 65537; }, "max_request_bytes exceeds its hard bound"},
      {"response 262145", [](auto& p) { p.max_response_bytes = 262145; }, "max_response_bytes exceeds its hard bound"},
      {"file negative", [](auto& p) { p.max_file_bytes = -1; }, "max_file_bytes exceeds its hard bound"},
      {"search file 1048577", [](auto& p) { p.max_search_file_bytes = 1048577; },
       "max_search_file_bytes exceeds its hard bound"},
      {"matches 201", [](auto& p) { p.max_search_matches = 201; }, "max_search_matches exceeds its hard bound"},
      {"matches 1", [](auto& p) { p.max_search_matches = 1; }, ""},
      {"entries 2001", [](auto& p) { p.max_directory_entries = 2001; }, "max_directory_entries exceeds its hard bound"},
      {"git output 0", [](auto& p) { p.max_git_output_bytes = 0; }, "max_git_output_bytes exceeds its hard bound"},
      {"command output 262145", [](auto& p) { p.max_command_output_bytes = 262145; },
       "max_command_output_bytes exceeds its hard bound"},
  };
  testkit::checkRows(fixtures::codingPolicy(), rows, [](const auto& p) { return p.Validate(); });
}

}  // namespace
