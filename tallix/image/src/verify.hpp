#pragma once

#include "text.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The verifications the sink has started: a code sent to a number, waiting for its check.
namespace tallix {

struct Verification {
  std::string sid;         // "VE" + 32 hex digits
  std::string serviceSid;  // from the path
  std::string accountSid;  // the Basic user of the request that started it
  std::string to;
  std::string channel;
  std::string code;
  std::string status;  // pending, approved, canceled, expired (by time, see expiresAt)
  int checks = 0;      // wrong codes so far
  std::vector<std::pair<std::string, Time>> sendAttempts;  // attempt sid, time
  Time created;
  Time updated;
  Time expiresAt;
};

// Newest last; at most kMaxVerifications, past that the oldest are forgotten. Thread-safe.
class Verifications {
 public:
  static constexpr size_t kMaxVerifications = 1000;

  // The pending, unexpired verification of that service for that number, or nullopt.
  std::optional<Verification> pendingFor(const std::string& service, const std::string& to,
                                         Time now) const;
  // The verification of that service with that sid (or, failing that, the newest one to that
  // number), expired ones marked so.
  std::optional<Verification> find(const std::string& service, const std::string& sidOrTo,
                                   Time now) const;
  // Stores a new one, or replaces the one with the same sid.
  void put(const Verification& v);

 private:
  static Verification aged(Verification v, Time now);

  mutable std::mutex mutex_;
  std::deque<Verification> items_;
};

}  // namespace tallix
