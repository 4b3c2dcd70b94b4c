/*
 * Turns the helper's argument list into an Options value, or into an error at the first problem
 * found. parseOptions walks the arguments up to "--", storing flags directly and sending options
 * that take a value through a table of setters. What follows "--" becomes the command, untouched.
 * Only then does checkOptions judge the values together, so options may come in any order.
 */
#include "landlockexec/options.h"

#include <functional>
#include <map>

#include "base/format.h"
#include "base/path.h"

namespace landlockexec {
namespace {

namespace fp = base::filepath;

// An empty target means "not given yet", so an empty value must be refused: stored, it would let a
// second occurrence pass and look like a missing option later.
base::Result<> setOnce(std::string& target, std::string_view option, const std::string& value) {
  if (!target.empty()) return base::fail(base::errorf("%s given twice", option));
  if (value.empty()) return base::fail(base::errorf("%s needs a value", option));
  target = value;
  return {};
}

base::Result<> requireAbsolute(std::string_view option, const std::string& value, bool required) {
  if (value.empty()) {
    if (required) return base::fail(base::errorf("missing %s", option));
    return {};
  }
  if (!fp::isAbs(value) || value.find('\0') != std::string::npos) {
    return base::fail(base::errorf("%s must be an absolute path", option));
  }
  return {};
}

// The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
// would end before it and hold only the slash.
bool singleElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == name.npos;
}

bool staysInside(const std::string& relative) {
  if (relative.empty() || fp::isAbs(relative) || relative.find('\0') != std::string::npos) return false;
  // Cleaning first resolves inner ".." elements: "a/../../b" becomes "../b" and is refused, while
  // "a/.." becomes "." and passes. Testing for "../" with its slash still admits a name such as
  // "..a".
  const std::string cleaned = fp::clean(relative);
  return cleaned != ".." && !cleaned.starts_with("../");
}

base::Result<> checkOptions(const Options& options) {
  TRY(requireAbsolute("--workspace", options.workspace, true));
  TRY(requireAbsolute("--scratch", options.scratch, true));
  TRY(requireAbsolute("--control-socket", options.controlSocket, false));
  for (const std::string& root : options.readOnlyRoots) TRY(requireAbsolute("--read-only-root", root, true));
  for (const std::string& name : options.deniedEntries) {
    if (!singleElement(name)) return base::fail("--deny-entry must name one entry of the workspace");
  }
  if (options.commandForm && !staysInside(options.workingDirectory)) {
    return base::fail("--working-directory must stay inside the workspace");
  }
  if (options.argv.empty() || options.argv.front().empty()) return base::fail("no command after --");
  return {};
}

}  // namespace

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  bool writableFlag = false;
  const std::map<std::string_view, std::function<base::Result<>(const std::string&)>, std::less<>> valued = {
      {"--workspace", [&](const std::string& v) { return setOnce(options.workspace, "--workspace", v); }},
      {"--scratch", [&](const std::string& v) { return setOnce(options.scratch, "--scratch", v); }},
      {"--control-socket", [&](const std::string& v) { return setOnce(options.controlSocket, "--control-socket", v); }},
      {"--working-directory",
       [&](const std::string& v) {
         options.commandForm = true;
         return setOnce(options.workingDirectory, "--working-directory", v);
       }},
      {"--read-only-root",
       [&](const std::string& v) -> base::Result<> {
         options.readOnlyRoots.push_back(v);
         return {};
       }},
      {"--deny-entry",
       [&](const std::string& v) -> base::Result<> {
         options.deniedEntries.push_back(v);
         return {};
       }},
      {"--unset-env",
       [&](const std::string& v) -> base::Result<> {
         options.unsetEnvironment.push_back(v);
         return {};
       }},
  };
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& arg = args[i];
    if (arg == "--deny-network") {
      options.denyNetwork = true;
    } else if (arg == "--workspace-writable") {
      writableFlag = true;
    } else if (arg == "--require-namespaces") {
      options.requireNamespaces = true;
    } else if (auto setter = valued.find(arg); setter != valued.end()) {
      if (i + 1 >= args.size()) return base::fail(base::errorf("%s needs a value", arg));
      // Advancing i here consumes the value, so even a value of "--" is taken as such and does not
      // end the options.
      TRY(setter->second(args[++i]));
    } else {
      return base::fail(base::errorf("unknown option %q", arg));
    }
  }
  // For {"--workspace", "/w", "--", "ls", "-l"} i stops at 2 and argv becomes {"ls", "-l"}.
  // Without "--", argv stays empty and checkOptions refuses it.
  if (i < args.size()) options.argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  options.workspaceWritable = !options.commandForm || writableFlag;
  TRY(checkOptions(options));
  return options;
}

}  // namespace landlockexec
