#pragma once

#include "http.hpp"
#include "text.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The messages the sink holds, in memory, with a cap: past it the oldest are dropped.
namespace tallix {

struct Message {
  std::string sid;  // "SM" + 32 lower-case hex digits
  std::string accountSid;
  // The user of the request's Basic credentials (a project's TWILIO_ACCOUNT_SID, which the
  // Node SDK keeps there while it puts another SID in the path); empty when the same.
  std::string user;
  std::string to;
  std::string from;                 // empty: none given
  std::string messagingServiceSid;  // empty: none given
  std::string body;
  std::vector<std::string> mediaUrls;
  std::string statusCallback;
  std::string status;
  // The other form parameters as they came (the ones above are not repeated), for the detail
  // view.
  Params params;
  // What became of the delivery callbacks: empty while none failed, else the last failure.
  std::string callbackError;
  Time created;
  Time updated;
};

using MessagePtr = std::shared_ptr<const Message>;

// One slice of the messages a filter keeps, newest first.
struct Window {
  std::vector<MessagePtr> messages;
  size_t matched = 0;  // how many the filter kept in all
};

// Newest first throughout. Safe to use from several threads. Messages are immutable once
// stored: a change replaces the message, so a reader holding one never sees it move under it,
// and a listing copies only pointers under the lock.
class Store {
 public:
  explicit Store(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Keeps the message, dropping the oldest when full.
  void add(Message m);
  // Whether the message belongs to that account: its path SID or its Basic user.
  static bool ofAccount(const Message& m, const std::string& account) {
    return m.accountSid == account || (!m.user.empty() && m.user == account);
  }
  MessagePtr get(const std::string& sid) const;
  // Replaces the message of that sid with what change makes of a copy of it; nullptr when the
  // sid is unknown.
  MessagePtr update(const std::string& sid, const std::function<void(Message&)>& change);
  bool remove(const std::string& sid);
  // Removes every message and returns how many there were.
  size_t clear();
  // The kept messages from the skip-th on, at most limit of them, newest first.
  Window window(const std::function<bool(const Message&)>& keep, size_t skip, size_t limit) const;
  // Account SIDs seen since the start (from the path, and the Basic users where they differ)
  // with their message counts, at most kMaxAccounts.
  std::map<std::string, uint64_t> accounts() const;

  size_t capacity() const { return capacity_; }
  size_t size() const;
  // Messages dropped because of the cap since the start.
  uint64_t dropped() const;
  // Grows with every change; equal versions mean equal contents.
  uint64_t version() const;

  static constexpr size_t kMaxAccounts = 100;

 private:
  mutable std::mutex mutex_;
  size_t capacity_;
  std::deque<MessagePtr> messages_;  // oldest first
  std::map<std::string, uint64_t> accounts_;
  uint64_t dropped_ = 0;
  uint64_t version_ = 0;
};

}  // namespace tallix
