#pragma once

// Test helper: snapshots the whole process environment and restores it when
// it goes out of scope, so that a test can set and unset variables freely.

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace korvane::testing {

class ScopedEnv {
 public:
  ScopedEnv() : saved_(current()) {}
  ~ScopedEnv() {
    for (const auto& [name, value] : current()) {
      if (!saved_.contains(name)) ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) { ::unsetenv(name.c_str()); }

  // Removes every variable that configuration reads by prefix (KORVANE_*,
  // korvane.*), so that the machine's own settings cannot leak into a test.
  void clear_korvane() {
    for (const auto& [name, value] : current()) {
      if (name.starts_with("KORVANE_") || name.starts_with("korvane.")) unset(name);
    }
  }

 private:
  static std::map<std::string, std::string> current() {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return vars;
  }

  std::map<std::string, std::string> saved_;
};

}  // namespace korvane::testing
