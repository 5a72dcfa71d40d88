#pragma once

#include "http.hpp"
#include "text.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The messages the sink holds, in memory, with a cap: past it the oldest are dropped.
namespace tallix {

struct Message {
  std::string sid;  // "SM" + 32 lower-case hex digits
  std::string accountSid;
  std::string to;
  std::string from;                 // empty: none given
  std::string messagingServiceSid;  // empty: none given
  std::string body;
  std::vector<std::string> mediaUrls;
  std::string statusCallback;
  std::string status;
  Params params;  // the form as it came, for the detail view
  Time created;
  Time updated;
};

// Newest first throughout. Safe to use from several threads.
class Store {
 public:
  explicit Store(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Keeps the message, dropping the oldest when full.
  void add(Message m);
  std::optional<Message> get(const std::string& sid) const;
  // Replaces the body ("" redacts it); nullopt when the sid is unknown.
  std::optional<Message> updateBody(const std::string& sid, const std::string& body, Time now);
  bool remove(const std::string& sid);
  // Removes every message and returns how many there were.
  size_t clear();
  // The messages the filter keeps, newest first.
  std::vector<Message> select(const std::function<bool(const Message&)>& keep) const;

  size_t capacity() const { return capacity_; }
  size_t size() const;
  // Messages dropped because of the cap since the start.
  uint64_t dropped() const;

 private:
  mutable std::mutex mutex_;
  size_t capacity_;
  std::deque<Message> messages_;  // oldest first
  uint64_t dropped_ = 0;
};

}  // namespace tallix
