#pragma once

#include "app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The listening side: one thread per connection, keep-alive, limits on size and idle time.
namespace tallix {

struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 literal; empty: every interface
  uint16_t port = 0;
};

// Reads ":8080", "127.0.0.1:8080" or "[::1]:8080".
std::optional<ListenAddress> parseListenAddress(std::string_view addr);

// Serves until SIGTERM or SIGINT; returns the exit status. Prints why it could not listen.
int serve(const ListenAddress& address, App& app);

// Asks the server at that address for /healthz: 0 when it answers 200, 1 otherwise.
int healthcheck(const ListenAddress& address);

}  // namespace tallix
