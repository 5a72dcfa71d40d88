#pragma once

#include "base/world.hpp"
#include "tests/fakes/clock.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace qv::fakes {

// A world for code a test runs in-process: exactly the given variables (nothing of the test's
// own environment), a stepping clock and counting random bytes. It records the name of every
// variable the code read, set or not.
class World {
 public:
  explicit World(std::map<std::string, std::string> vars = {})
      : vars_(std::make_shared<std::map<std::string, std::string>>(std::move(vars))),
        read_(std::make_shared<std::set<std::string>>()),
        world_{[vars = vars_, read = read_](const std::string& name) -> std::optional<std::string> {
                 read->insert(name);
                 auto it = vars->find(name);
                 if (it == vars->end()) return std::nullopt;
                 return it->second;
               },
               clock_, random_} {}
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const base::World& get() const { return world_; }
  operator const base::World&() const { return world_; }
  // The names the code asked for.
  const std::set<std::string>& read() const { return *read_; }

 private:
  std::shared_ptr<std::map<std::string, std::string>> vars_;
  std::shared_ptr<std::set<std::string>> read_;
  SteppingClock clock_{1700000000};
  CountingRandom random_;
  base::World world_;
};

}  // namespace qv::fakes
