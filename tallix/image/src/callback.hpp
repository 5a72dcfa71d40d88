#pragma once

#include "store.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Status callbacks: the POSTs that tell an application how its message fared, signed the way
// the messaging API signs them, sent only to targets inside the stack.
namespace tallix {

// An IPv4 or IPv6 address (IPv4 in the first 4 bytes).
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

// An address range: the address and the number of leading bits that count.
struct IpNetwork {
  IpAddress base;
  int prefix = 0;
  bool contains(const IpAddress& a) const;
};

std::optional<IpAddress> parseIpAddress(std::string_view text);
// "10.0.0.0/8", "::1/128", or an address alone (all of its bits); "loopback" is 127.0.0.0/8
// and ::1.
std::optional<std::vector<IpNetwork>> parseNetworks(std::string_view text);
std::string formatIpAddress(const IpAddress& a);

// Where callbacks may go. The sink's own networks (the network qv, in the stack) are allowed,
// except the sink itself and the gateways (the host's side of the network); `extra` comes from
// TALLIX_CALLBACK_ALLOW and wins over everything.
struct CallbackPolicy {
  std::vector<IpNetwork> ownNetworks;
  std::vector<IpAddress> refused;
  std::vector<IpNetwork> extra;

  // Empty when the address may be called, else why not.
  std::string refusal(const IpAddress& a) const;
  // The policy of this machine: its interfaces' networks, its addresses and default gateways.
  static CallbackPolicy ofThisHost(std::vector<IpNetwork> extra);
};

// An http:// URL split for sending.
struct CallbackUrl {
  std::string host;  // a name or an address literal (without brackets)
  uint16_t port = 80;
  std::string hostHeader;
  std::string target;  // path and query
};
// Reads an absolute http URL; https and everything else is refused with the reason.
std::optional<CallbackUrl> parseCallbackUrl(std::string_view url, std::string* why);

struct CallbackOptions {
  int attempts = 3;                           // tries per status change
  std::chrono::milliseconds retryDelay{500};  // before the second try; doubled after each
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds answerTimeout{5000};
  size_t maxQueued = 1000;  // messages waiting for their callbacks
  int workers = 2;
};

// Sends the callbacks of stored messages from worker threads, and records on each message its
// status as it moves and any callback that failed or was refused.
class Callbacks {
 public:
  Callbacks(Store& store, CallbackPolicy policy, CallbackOptions options = {});
  ~Callbacks();  // stop()
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // Queues the status changes of a stored message, with the token that signs them (the
  // password of the request's Basic credentials). False when too many wait already, or when
  // stopping: then nothing is sent.
  bool deliver(const Message& m, std::string authToken);
  // Drops what is still queued, wakes the workers out of their waits and joins them. A request
  // in flight ends within its timeouts.
  void stop();

 private:
  struct Job {
    std::string sid, account, from, to, service, url, token;
    std::string firstStatus;  // queued, or accepted for a service without sender
  };
  void work();
  void run(const Job& job);
  // Empty on success, else what went wrong.
  std::string post(const Job& job, const std::string& status);
  bool waitFor(std::chrono::milliseconds d);  // false when stopping
  void record(const std::string& sid, const std::string& status, const std::string& error);

  Store& store_;
  CallbackPolicy policy_;
  CallbackOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tallix
