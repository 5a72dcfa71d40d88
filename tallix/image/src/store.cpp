/*
 * Implements the bounded message store: a deque of pointers to const messages, oldest first,
 * behind one mutex. Writers install whole new pointers and bump version_, while readers copy
 * pointers out under the lock. accounts_ counts messages per account SID separately from the
 * deque, so its counts are not reduced by eviction, remove or clear.
 */
#include "store.hpp"

#include <algorithm>

namespace tallix {

void Store::add(Message m) {
  // The message is allocated before the lock is taken, which keeps the critical section short.
  auto stored = std::make_shared<const Message>(std::move(m));
  std::lock_guard lock(mutex_);
  // capacity_ is at least 1 (see the constructor). After this loop there is always room, and the
  // message is never dropped on arrival.
  while (messages_.size() >= capacity_) {
    messages_.pop_front();
    ++dropped_;
  }
  // Both the path SID and the Basic user are counted. user is left empty when it equals
  // accountSid, so one message never counts the same SID twice. Once kMaxAccounts distinct SIDs
  // are known, new ones are ignored while known ones keep counting.
  for (const std::string* account : {&stored->accountSid, &stored->user}) {
    if (account->empty()) continue;
    auto seen = accounts_.find(*account);
    if (seen != accounts_.end()) {
      ++seen->second;
    } else if (accounts_.size() < kMaxAccounts) {
      accounts_.emplace(*account, 1);
    }
  }
  messages_.push_back(std::move(stored));
  ++version_;
}

MessagePtr Store::get(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  for (const auto& m : messages_) {
    if (m->sid == sid) return m;
  }
  return nullptr;
}

MessagePtr Store::update(const std::string& sid, const std::function<void(Message&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(messages_.begin(), messages_.end(),
                         [&](const MessagePtr& m) { return m->sid == sid; });
  if (it == messages_.end()) return nullptr;
  // One message is small (its form is capped), so the copy is cheap enough to make under the
  // lock, and two changes never undo each other.
  Message copy = **it;
  change(copy);
  *it = std::make_shared<const Message>(std::move(copy));
  ++version_;
  return *it;
}

bool Store::remove(const std::string& sid) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(messages_.begin(), messages_.end(),
                         [&](const MessagePtr& m) { return m->sid == sid; });
  if (it == messages_.end()) return false;
  messages_.erase(it);
  ++version_;
  return true;
}

size_t Store::clear() {
  std::lock_guard lock(mutex_);
  size_t n = messages_.size();
  messages_.clear();
  ++version_;
  return n;
}

Window Store::window(const std::function<bool(const Message&)>& keep, size_t skip,
                     size_t limit) const {
  Window out;
  std::lock_guard lock(mutex_);
  // Iterating in reverse gives newest first. matched counts every kept message, including those
  // past the page, so callers can tell whether more follow. For example, skip 50 with limit 50
  // returns the 51st to 100th matches.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (!keep(**it)) continue;
    if (out.matched >= skip && out.messages.size() < limit) out.messages.push_back(*it);
    ++out.matched;
  }
  return out;
}

std::map<std::string, uint64_t> Store::accounts() const {
  std::lock_guard lock(mutex_);
  return accounts_;
}

size_t Store::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

uint64_t Store::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

uint64_t Store::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

}  // namespace tallix
