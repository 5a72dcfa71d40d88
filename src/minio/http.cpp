// The one file that pays Beast's compile cost.
#include "minio/http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <utility>

namespace qv::minio {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string goMethod(const std::string& m) {
  // Go's url.Error prints the method capitalised as "Get", "Put", ...
  std::string out;
  for (size_t i = 0; i < m.size(); ++i)
    out.push_back(i == 0 ? m[i]
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(m[i]))));
  return out;
}

// Go's network errors are lower case ("connection refused").
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

base::Result<HttpResponse> httpDo(const HttpRequest& req) {
  const std::string what = goMethod(req.method) + " \"http://" + req.address + req.target + "\"";
  auto colon = req.address.rfind(':');
  if (colon == std::string::npos) return base::fail(what + ": missing port in address");
  std::string host = req.address.substr(0, colon);
  std::string port = req.address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec)
      return base::fail(what + ": dial tcp: lookup " + host + ": " + lowerFirst(ec.message()));
    tcp::socket socket(io);
    asio::connect(socket, endpoints, ec);
    if (ec)
      return base::fail(what + ": dial tcp " + req.address +
                        ": connect: " + lowerFirst(ec.message()));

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
    r.keep_alive(false);
    http::write(socket, r, ec);
    if (ec) return base::fail(what + ": write: " + lowerFirst(ec.message()));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (req.method == "HEAD") parser.skip(true);
    http::read(socket, buffer, parser, ec);
    if (ec) return base::fail(what + ": reading response: " + lowerFirst(ec.message()));
    auto& res = parser.get();

    HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    out.content_type = std::string(res[http::field::content_type]);
    out.body = std::move(res.body());
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return out;
  } catch (const std::exception& e) {
    return base::fail(what + ": " + e.what());
  }
}

}  // namespace qv::minio
