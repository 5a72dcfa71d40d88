// The one file that pays Beast's compile cost.
#include "minio/http.hpp"

#include "base/interrupt.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <utility>

namespace qv::minio {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// System messages read in lower case after our own context ("connection refused").
std::string lowerFirst(std::string s) {
  // The cast through unsigned char is needed because std::tolower on a negative char value is
  // undefined.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// How runStep ended: by the step's own completion, or with the socket closed because of a stop
// request or the deadline.
enum class Ended { done, stopped, timed_out };

// Runs one asynchronous step to its end, unless a stop request or the deadline comes first: then
// the socket is closed, which aborts the step.
template <class Start>
Ended runStep(asio::io_context& io, tcp::socket& socket, const std::stop_token& stop,
              std::chrono::steady_clock::time_point deadline, boost::system::error_code& ec,
              Start start) {
  // The handler only records the result and sets done; the loop below polls every 50 ms, so a stop
  // or a passed deadline is noticed within about that long.
  bool done = false;
  start([&](boost::system::error_code e, auto&&...) {
    ec = e;
    done = true;
  });
  Ended ended = Ended::done;
  // After the socket is closed the loop keeps running until the aborted operation's handler fires,
  // because that handler writes locals of this frame. ended is set at most once.
  while (!done) {
    if (ended == Ended::done) {
      if (stop.stop_requested()) {
        ended = Ended::stopped;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        ended = Ended::timed_out;
      }
      if (ended != Ended::done) {
        boost::system::error_code ignored;
        socket.close(ignored);
      }
    }
    // Once a run has returned for lack of work the context counts as stopped, so restart lets each
    // round, and each later step, run handlers again.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  return ended;
}

std::string seconds(std::chrono::seconds s) {
  return std::to_string(s.count()) + "s";
}

}  // namespace

base::Result<HttpResponse> httpDo(const HttpRequest& req, std::stop_token stop) {
  // Every error names the request the way a reader would write it: "HEAD http://host:port/path".
  const std::string what = req.method + " http://" + req.address + req.target;
  // Splits at the last colon, so "[::1]:9000" gives host "[::1]" and port "9000"; the brackets are
  // then stripped for the resolver.
  auto colon = req.address.rfind(':');
  if (colon == std::string::npos) return base::fail(what + ": the address has no port");
  std::string host = req.address.substr(0, colon);
  std::string port = req.address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return base::fail(what + ": looking up " + host + ": " + lowerFirst(ec.message()));
    const auto limit = base::network_timeout();
    auto cancelled = [&] { return base::fail(base::cancelled_error().wrap(what)); };
    tcp::socket socket(io);
    auto ended = runStep(io, socket, stop, std::chrono::steady_clock::now() + limit, ec,
                         [&](auto handler) { asio::async_connect(socket, endpoints, handler); });
    if (ended == Ended::stopped) return cancelled();
    if (ended == Ended::timed_out)
      return base::fail(what + ": no connection to " + req.address + " within " + seconds(limit));
    if (ec)
      return base::fail(what + ": connecting to " + req.address + ": " + lowerFirst(ec.message()));
    // Connecting had its own limit; the write and the read together share a second one, counted
    // from when the connection is up.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto noAnswer = [&] {
      return base::fail(what + ": " + req.address + " did not answer within " + seconds(limit));
    };

    http::request<http::string_body> r;
    r.method_string(req.method);
    r.target(req.target);
    r.version(11);
    r.set(http::field::host, req.address);
    r.set(http::field::user_agent, "qv");
    for (const auto& [name, value] : req.headers) r.set(name, value);
    r.body() = req.body;
    // Requests with a method that carries a body always state its length, even 0.
    if (!req.body.empty() || req.method == "PUT" || req.method == "POST")
      r.content_length(req.body.size());
    // Each exchange uses a fresh connection, so the request asks the server to close it
    // afterwards.
    r.keep_alive(false);
    ended = runStep(io, socket, stop, deadline, ec,
                    [&](auto handler) { http::async_write(socket, r, handler); });
    if (ended == Ended::stopped) return cancelled();
    if (ended == Ended::timed_out) return noAnswer();
    if (ec) return base::fail(what + ": sending the request: " + lowerFirst(ec.message()));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A response body over 64 MiB makes the read fail with a parser error.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD answer may state a Content-Length without sending a body, so the parser must not wait
    // for one.
    if (req.method == "HEAD") parser.skip(true);
    ended = runStep(io, socket, stop, deadline, ec,
                    [&](auto handler) { http::async_read(socket, buffer, parser, handler); });
    if (ended == Ended::stopped) return cancelled();
    if (ended == Ended::timed_out) return noAnswer();
    if (ec) return base::fail(what + ": reading the response: " + lowerFirst(ec.message()));
    auto& res = parser.get();

    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    out.content_type = std::string(res[http::field::content_type]);
    out.body = std::move(res.body());
    // A shutdown error is left in ec and not reported, since the response is already complete.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return out;
  } catch (const std::exception& e) {
    return base::fail(what + ": " + e.what());
  }
}

}  // namespace qv::minio
