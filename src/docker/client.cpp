/*
 * Implements the Docker client's request methods as thin wrappers over Impl, which holds the
 * endpoint and the kept idle connection and performs calls, version negotiation and container
 * state changes. Each request builds an API path with percent-encoded ids and names, sends it
 * through impl_->call, and decodes the body; errors are passed on unchanged. versionLess compares
 * dotted version strings numerically.
 */
#include "docker/client.hpp"

#include "base/encoding.hpp"
#include "docker/session.hpp"

namespace qv::docker {

// Worked example: "1.9" vs "1.10" compares 1 with 1, then 9 with 10, so it is true; a missing
// component reads as 0, so "1" and "1.0" are equal and the result is false.
bool versionLess(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    long v = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    // One separator character after the digits is skipped, but only when something follows; at the
    // end just the digits are removed.
    s.remove_prefix(i < s.size() ? i + 1 : i);
    return v;
  };
  while (!a.empty() || !b.empty()) {
    long x = next(a), y = next(b);
    // The first differing component decides the order.
    if (x != y) return x < y;
  }
  return false;
}

// Impl is created before the endpoint is stored in it; no connection is made here.
Client::Client(Endpoint endpoint) : impl_(std::make_unique<Impl>()) {
  impl_->ep = std::move(endpoint);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// A resolution failure is passed on; a successful one still makes no connection.
Result<Client> Client::fromEnvironment(const base::Getenv& env) {
  auto ep = resolveEndpoint(env);
  if (!ep) return base::fail(ep.error());
  return Client(std::move(*ep));
}

const Endpoint& Client::endpoint() const {
  return impl_->ep;
}

Result<std::string> Client::apiVersion(std::stop_token stop) {
  return impl_->negotiate(stop);
}

void Client::closeIdleConnections() {
  // idle may be empty when no connection is kept; it is closed before it is released.
  if (impl_->idle) impl_->idle->close();
  impl_->idle.reset();
}

Result<std::vector<Container>> Client::listContainers(const ListOptions& options,
                                                      std::stop_token stop) {
  std::string path = "/containers/json";
  std::string sep = "?";
  // sep records whether the query string has started, so filters joins with "&" after all=1 and
  // with "?" otherwise.
  if (options.all) {
    path += "?all=1";
    sep = "&";
  }
  if (!options.labels.empty() || !options.publish.empty())
    path += sep + "filters=" + base::percent_encode(encodeListFilters(options));
  auto r = impl_->call(http::verb::get, path, "", stop);
  if (!r) return base::fail(r.error());
  return decodeContainerList(r->body);
}

Result<EngineVersion> Client::engineVersion(std::stop_token stop) {
  auto r = impl_->call(http::verb::get, "/version", "", stop);
  if (!r) return base::fail(r.error());
  return decodeEngineVersion(r->body);
}

Result<> Client::stopContainer(const std::string& id, std::stop_token stop) {
  return impl_->changeContainer(id, "stop", stop);
}

Result<> Client::startContainer(const std::string& id, std::stop_token stop) {
  return impl_->changeContainer(id, "start", stop);
}

Result<bool> Client::imageExists(const std::string& name, std::stop_token stop) {
  auto r =
      impl_->call(http::verb::get, "/images/" + base::percent_encode(name) + "/json", "", stop);
  // The engine's 404 on image inspection means the image is absent, which is a false result rather
  // than an error.
  if (!r && r.error().is(base::Errc::not_found)) return false;
  if (!r) return base::fail(r.error());
  return true;
}

Result<std::string> Client::createExec(const std::string& container, const ExecConfig& config,
                                       std::stop_token stop) {
  auto r = impl_->call(http::verb::post, "/containers/" + base::percent_encode(container) + "/exec",
                       encodeExecConfig(config), stop);
  if (!r) return base::fail(r.error());
  return decodeExecCreate(r->body);
}

Result<ExecState> Client::inspectExec(const std::string& exec_id, std::stop_token stop) {
  auto r =
      impl_->call(http::verb::get, "/exec/" + base::percent_encode(exec_id) + "/json", "", stop);
  if (!r) return base::fail(r.error());
  return decodeExecInspect(r->body);
}

Result<> Client::resizeExec(const std::string& exec_id, unsigned rows, unsigned cols,
                            std::stop_token stop) {
  // rows become the h parameter and cols the w parameter.
  auto r = impl_->call(http::verb::post,
                       "/exec/" + base::percent_encode(exec_id) +
                           "/resize?h=" + std::to_string(rows) + "&w=" + std::to_string(cols),
                       "", stop);
  if (!r) return base::fail(r.error());
  return {};
}

}  // namespace qv::docker
