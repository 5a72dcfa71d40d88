#pragma once

#include "base/env.hpp"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// Telling which published port made an engine's start fail, and who holds it.
namespace qv::dockercompose {

struct BusyPort {
  std::string address;  // the host address of the binding, as the engine wrote it
  int port = 0;
};

// The host port of an engine error about a port that is taken: "Bind for 0.0.0.0:80 failed: port
// is already allocated" (another container has it), "listen tcp4 127.0.0.1:5432: bind: address
// already in use" or "failed to bind host port for 0.0.0.0:443:10.0.0.2:443/tcp: address already
// in use" (another program has it). Nothing for any other error.
std::optional<BusyPort> findBusyPort(std::string_view error);

// The program listening on the TCP port of this host, as "process NAME (pid N)", from /proc;
// empty when the host does not tell (no /proc, or the process belongs to another user). With an
// IPv4 `address`, only a listener on that address or on every address counts.
std::string portProcess(int port, const std::string& address = "");

// Whether some socket of this host listens on the TCP port (on `address` or every address, when
// one is given), from /proc; false where the host does not tell.
bool portListened(int port, const std::string& address = "");

// For an engine error about a taken port: "port N is already in use" and, where the engine or
// the host tells, " by container NAME" or " by process NAME (pid N)". Nothing for other errors.
std::optional<std::string> explainBusyPort(const base::Getenv& env, std::string_view error,
                                           std::stop_token stop = {});

}  // namespace qv::dockercompose
