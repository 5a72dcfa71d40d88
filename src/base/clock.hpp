#pragma once

#include "base/time.hpp"

namespace qv::base {

// The current time, handed in so that tests can fix it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  Time now() override { return Time::now(); }
};

}  // namespace qv::base
