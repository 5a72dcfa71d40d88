#pragma once

#include "base/error.hpp"

#include <map>
#include <string>

namespace qv::fakes {

// The steps a test makes fail, by name ("db.copy", "state.write", ...), each with the error it
// returns. A fake asks before it does a step's work.
class Failures {
 public:
  void fail(const std::string& step, std::string message = "") {
    planned_[step] = message.empty() ? step + " failed" : std::move(message);
  }
  void clear() { planned_.clear(); }
  // The step's planned error, or success; the plan stays for later calls.
  base::Result<> check(const std::string& step) const {
    auto it = planned_.find(step);
    if (it == planned_.end()) return {};
    return base::fail(it->second);
  }

 private:
  std::map<std::string, std::string> planned_;
};

}  // namespace qv::fakes
