#pragma once

#include <map>
#include <optional>
#include <string>

// Variables of this process's own environment, for code a test calls in-process.
namespace qv::testing {

// Sets environment variables for one scope and puts the old values back at restore() or at the
// end of the scope, whichever comes first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or removes it when there is no value.
  void set(const std::string& name, const std::optional<std::string>& value);
  void restore();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qv::testing
