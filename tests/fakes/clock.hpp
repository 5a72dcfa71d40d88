#pragma once

#include "base/clock.hpp"
#include "base/random.hpp"

#include <string>

namespace qv::fakes {

// A clock that reads `time`, and moves on by one second at each reading.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(std::int64_t unixSeconds) : next_{true, unixSeconds, 0} {}
  base::Time now() override {
    base::Time t = next_;
    ++next_.unix_seconds;
    return t;
  }

 private:
  base::Time next_;
};

// Random bytes that count up from `seed`: reproducible, and different from call to call.
class CountingRandom final : public base::Random {
 public:
  explicit CountingRandom(unsigned char seed = 0) : next_(seed) {}
  base::Result<std::string> bytes(size_t n) override {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(next_++ % 248);
    return out;
  }

 private:
  unsigned next_;
};

}  // namespace qv::fakes
