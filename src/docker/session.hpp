#pragma once

#include "docker/client.hpp"
#include "docker/transport.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv::docker {

struct Response {
  int status = 0;
  std::string body;
  std::string api_version;
};

// One engine endpoint as the client uses it: one kept-alive connection, request round trips,
// and the API version negotiated with the engine on first use.
struct Session {
  Endpoint ep;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::optional<Conn> idle;
  std::string version;

  Result<Conn> takeConnection(std::stop_token stop, bool& reused);
  std::string hostHeader() const;

  template <class Body>
  void prepare(http::request<Body>& req, const std::string& target) {
    req.target(target);
    req.version(11);
    req.set(http::field::host, hostHeader());
    req.set(http::field::user_agent, "qv");
  }

  // One request and its complete response; the connection is kept when the engine allows.
  // `bounded`: the engine must answer within base::network_timeout().
  Result<Response> roundTrip(http::verb verb, const std::string& target, const std::string& body,
                             std::stop_token stop, bool bounded = false);

  // The error of an engine that did not answer in time.
  static bool silent(const base::Error& e);
  static base::Error daemonError(const Response& r);

  Result<std::string> negotiate(std::stop_token stop);
  Result<Response> call(http::verb verb, const std::string& path, const std::string& body,
                        std::stop_token stop);
  // A container's stop or start: 304 answers that it was stopped or running already.
  Result<> changeContainer(const std::string& id, std::string_view action, std::stop_token stop);
};

struct Client::Impl : Session {};

}  // namespace qv::docker
