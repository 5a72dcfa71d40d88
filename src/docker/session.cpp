/*
 * Speaks HTTP/1.1 to one engine endpoint: each request takes the idle kept-alive connection or
 * opens a new one, writes the request, reads the whole response and puts the connection back into
 * `idle` when the response allows keep-alive. negotiate() settles the API version once, from the
 * endpoint's configured version or from a time-bounded ping, and caches it in `version`. call()
 * and changeContainer() run negotiate() before every round trip, prefix the path with
 * "/v<version>" and turn non-2xx answers into daemon errors. A stop request shuts the socket down,
 * which aborts a blocking read or write.
 */
#include "docker/session.hpp"

#include "base/encoding.hpp"
#include "base/interrupt.hpp"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace qv::docker {

// `reused` tells roundTrip whether a failure may come from a connection the engine closed while it
// sat idle.
Result<Conn> Session::takeConnection(std::stop_token stop, bool& reused) {
  reused = idle.has_value();
  if (idle) {
    Conn c = std::move(*idle);
    // A moved-from optional still holds a value; resetting it makes the next call connect afresh
    // instead of reusing the emptied connection.
    idle.reset();
    return c;
  }
  return connectEngine(ep, io, stop);
}

std::string Session::hostHeader() const {
  return ep.scheme == "unix" ? std::string("docker") : ep.address + ":" + ep.port;
}

Result<Response> Session::roundTrip(http::verb verb, const std::string& target,
                                    const std::string& body, std::stop_token stop, bool bounded) {
  // The loop runs at most twice: the second pass happens only through the retry below, when a
  // reused connection fails on the first attempt.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = takeConnection(stop, reused);
    if (!conn) return base::fail(conn.error());
    http::request<http::string_body> req;
    req.method(verb);
    prepare(req, target);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();

    error_code ec;
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit so that large answers are read whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD response announces a length but sends no body; skip keeps the parser from waiting for
    // one.
    if (verb == http::verb::head) parser.skip(true);
    const auto limit = base::network_timeout();
    std::stop_source expired;
    {
      // The jthread's destructor requests stop and joins at the end of this block, so the timer
      // never outlives the exchange.
      std::jthread timer;
      if (bounded) {
        // Nothing notifies this condition variable and its predicate is always false, so the wait
        // ends only on the timeout or when the jthread is stopped; only a timeout requests
        // `expired`, whose guard shuts the socket down and makes the blocked read fail.
        timer = std::jthread([&expired, limit](std::stop_token finished) {
          std::mutex m;
          std::condition_variable_any wake;
          std::unique_lock hold(m);
          if (!wake.wait_for(hold, finished, limit, [] { return false; }) &&
              !finished.stop_requested())
            expired.request_stop();
        });
      }
      // Both guards unregister at the end of the block, so a later stop no longer shuts down a
      // connection that is kept in `idle`.
      auto guard = shutdownOnStop(stop, conn->fd());
      auto timeGuard = shutdownOnStop(expired.get_token(), conn->fd());
      conn->visit([&](auto& s) { http::write(s, req, ec); });
      if (!ec) conn->visit([&](auto& s) { http::read(s, conn->buf, parser, ec); });
    }
    // Checked first: a cancel also leaves an I/O error in `ec`, but it must be reported as
    // cancelled().
    if (stop.stop_requested()) return base::fail(cancelled());
    // silent() recognizes the text of this message, so its ": no answer within " part must stay.
    if (ec && expired.stop_requested()) {
      conn->close();
      return base::fail("error during connect to the Docker daemon at " + ep.host +
                        ": no answer within " + std::to_string(limit.count()) + "s");
    }
    if (ec) {
      conn->close();
      // A kept connection the engine has meanwhile closed: try once more on a fresh one.
      if (reused && attempt == 0) continue;
      return base::fail("error during connect to the Docker daemon at " + ep.host + ": " +
                        ec.message());
    }
    auto& res = parser.get();
    Response out;
    out.status = res.result_int();
    out.body = std::move(res.body());
    if (auto it = res.find("Api-Version"); it != res.end())
      out.api_version = std::string(it->value());
    if (res.keep_alive()) {
      idle = std::move(*conn);
    } else {
      conn->close();
    }
    return out;
  }
}

bool Session::silent(const base::Error& e) {
  // Matches the text of roundTrip's timeout error.
  return e.message().find(": no answer within ") != std::string::npos;
}

base::Error Session::daemonError(const Response& r) {
  // A 404 maps to not_found so callers can tell a missing object from other daemon errors.
  return base::Error("Error response from daemon: " + decodeErrorMessage(r.body),
                     r.status == 404 ? base::Errc::not_found : base::Errc::other);
}

Result<std::string> Session::negotiate(std::stop_token stop) {
  if (!version.empty()) return version;
  if (!ep.api_version.empty()) return version = ep.api_version;
  // The first exchange shows whether an engine answers at all: it may not hang.
  auto ping = roundTrip(http::verb::head, "/_ping", "", stop, true);
  // A failed or non-200 HEAD is retried as GET, except after a cancel or a timeout, where a second
  // attempt would only wait again.
  if (!ping || ping->status != 200) {
    if (!ping && (ping.error().is(base::Errc::cancelled) || silent(ping.error())))
      return base::fail(ping.error());
    ping = roundTrip(http::verb::get, "/_ping", "", stop, true);
  }
  if (!ping) return base::fail(ping.error());
  // A non-200 ping that still announces Api-Version is accepted, and that version is used.
  if (ping->status != 200 && ping->api_version.empty()) return base::fail(daemonError(*ping));
  // Engines too old to announce their version speak at least 1.24.
  std::string daemon = ping->api_version.empty() ? std::string("1.24") : ping->api_version;
  // The daemon's version is used when versionLess ranks it below kMaxApiVersion; otherwise
  // kMaxApiVersion is used.
  version = versionLess(daemon, kMaxApiVersion) ? daemon : std::string(kMaxApiVersion);
  return version;
}

Result<Response> Session::call(http::verb verb, const std::string& path, const std::string& body,
                               std::stop_token stop) {
  auto v = negotiate(stop);
  if (!v) return base::fail(v.error());
  // Not bounded: ordinary calls may wait on the engine as long as it takes.
  auto r = roundTrip(verb, "/v" + *v + path, body, stop);
  if (!r) return r;
  if (r->status < 200 || r->status >= 300) return base::fail(daemonError(*r));
  return r;
}

Result<> Session::changeContainer(const std::string& id, std::string_view action,
                                  std::stop_token stop) {
  auto v = negotiate(stop);
  if (!v) return base::fail(v.error());
  auto r = roundTrip(
      http::verb::post,
      "/v" + *v + "/containers/" + base::percent_encode(id) + "/" + std::string(action), "", stop);
  if (!r) return base::fail(r.error());
  if (r->status == 304) return {};
  if (r->status < 200 || r->status >= 300) return base::fail(daemonError(*r));
  return {};
}

}  // namespace qv::docker
