#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "docker/endpoint.hpp"
#include "docker/types.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// A client of the Docker Engine API over a unix socket, TCP or TLS. It negotiates the API
// version once (the lower of the engine's and kMaxApiVersion) and keeps one idle connection
// for reuse. A request to stop aborts the blocking call, which then fails with
// Errc::cancelled. Engine errors read "Error response from daemon: <message>" (404 answers carry
// Errc::not_found); an unreachable engine "Cannot connect to the Docker daemon at <host>. Is the
// docker daemon running?".
namespace qv::docker {

using base::Result;

inline constexpr const char* kMaxApiVersion = "1.52";

class ExecConnection;

// Compares dotted version numbers component by component ("1.9" < "1.10").
bool versionLess(std::string_view a, std::string_view b);

class Client {
 public:
  // Finds the engine from the environment `env` reads (see resolveEndpoint); connects lazily.
  static Result<Client> fromEnvironment(const base::Getenv& env);
  explicit Client(Endpoint endpoint);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const Endpoint& endpoint() const;

  // The API version used in request paths; pings the engine on first use.
  Result<std::string> apiVersion(std::stop_token stop = {});
  // The engine's version and its newest API version.
  Result<EngineVersion> engineVersion(std::stop_token stop = {});
  Result<std::vector<Container>> listContainers(const ListOptions& options,
                                                std::stop_token stop = {});
  // Stops a container: its stop signal, then SIGKILL once its stop timeout has passed. A
  // container that is not running is left as it is.
  Result<> stopContainer(const std::string& id, std::stop_token stop = {});
  // Starts a container; one that runs already is left as it is.
  Result<> startContainer(const std::string& id, std::stop_token stop = {});
  // Whether the engine has the image (a name such as "tallix:local", or an id).
  Result<bool> imageExists(const std::string& name, std::stop_token stop = {});
  // Returns the exec id.
  Result<std::string> createExec(const std::string& container, const ExecConfig& config,
                                 std::stop_token stop = {});
  // Starts an exec attached; the connection then carries its input and output. `tty` must equal
  // the exec's own setting.
  Result<ExecConnection> startExec(const std::string& exec_id, bool tty, std::stop_token stop = {});
  Result<ExecState> inspectExec(const std::string& exec_id, std::stop_token stop = {});
  // Sets the size of a started terminal exec's terminal.
  Result<> resizeExec(const std::string& exec_id, unsigned rows, unsigned cols,
                      std::stop_token stop = {});

  // Drops the kept idle connection.
  void closeIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The hijacked connection of an attached exec: raw bytes in both directions. One thread may
// write while another reads. Closed by its destructor.
class ExecConnection {
 public:
  struct Impl;
  explicit ExecConnection(std::unique_ptr<Impl> impl);
  ~ExecConnection();
  ExecConnection(ExecConnection&&) noexcept;
  ExecConnection& operator=(ExecConnection&&) noexcept;

  // Whether the stream is the raw output of a terminal (else multiplexed frames).
  bool tty() const;
  Result<> write(std::string_view data, std::stop_token stop = {});
  // Ends the input (half-close); output keeps coming until the engine ends the stream.
  Result<> closeWrite();
  // Reads the next bytes of output into buf; 0 means the stream has ended.
  Result<size_t> readSome(char* buf, size_t size, std::stop_token stop = {});
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::docker
