// Puts an environment variable back as it was when the guard was made, however the scope ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace lumarelle::testing {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  // The same, and sets it to `value` meanwhile.
  EnvGuard(const char* name, const std::string& value) : EnvGuard(name) {
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace lumarelle::testing
