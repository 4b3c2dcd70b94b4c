// Sets (or unsets) environment variables for one scope and restores them.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

class ScopedEnv {
 public:
  // A nullopt value unsets the variable.
  ScopedEnv(const std::string& name, std::optional<std::string> value) : ScopedEnv({{name, std::move(value)}}) {}
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The machine's proxy variables unset, but for those in set: no test
// reaches a proxy unless it names one.
inline ScopedEnv proxyEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> set = {}) {
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    vars.emplace_back(name, std::nullopt);
  }
  for (auto& [name, value] : set) {
    for (auto& v : vars) {
      if (v.first == name) v.second = value;
    }
  }
  return ScopedEnv(std::move(vars));
}

}  // namespace testkit
