#include "store.hpp"

#include <algorithm>

namespace tallix {

void Store::add(Message m) {
  std::lock_guard lock(mutex_);
  while (messages_.size() >= capacity_) {
    messages_.pop_front();
    ++dropped_;
  }
  messages_.push_back(std::move(m));
}

std::optional<Message> Store::get(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  for (const auto& m : messages_) {
    if (m.sid == sid) return m;
  }
  return std::nullopt;
}

std::optional<Message> Store::updateBody(const std::string& sid, const std::string& body,
                                         Time now) {
  std::lock_guard lock(mutex_);
  for (auto& m : messages_) {
    if (m.sid != sid) continue;
    m.body = body;
    m.updated = now;
    return m;
  }
  return std::nullopt;
}

bool Store::remove(const std::string& sid) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(messages_.begin(), messages_.end(),
                         [&](const Message& m) { return m.sid == sid; });
  if (it == messages_.end()) return false;
  messages_.erase(it);
  return true;
}

size_t Store::clear() {
  std::lock_guard lock(mutex_);
  size_t n = messages_.size();
  messages_.clear();
  return n;
}

std::vector<Message> Store::select(const std::function<bool(const Message&)>& keep) const {
  std::lock_guard lock(mutex_);
  std::vector<Message> out;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (keep(*it)) out.push_back(*it);
  }
  return out;
}

size_t Store::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

uint64_t Store::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace tallix
