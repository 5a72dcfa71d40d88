/*
 * Opens engine connections: a Unix socket connects directly; TCP resolves the address and tries
 * each result with a non-blocking connect bounded by base::network_timeout() and the stop token; a
 * TLS endpoint then runs the OpenSSL handshake on that socket inside a TlsStream. The returned
 * Conn holds the io_context and TLS context that the socket needs.
 */
#include "docker/transport.hpp"

#include "base/interrupt.hpp"

#include <openssl/x509v3.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

namespace qv::docker {
namespace {

std::string connectError(const Endpoint& ep) {
  // The same message serves resolution and connection failures.
  return "Cannot connect to the Docker daemon at " + ep.host + ". Is the docker daemon running?";
}

// A non-blocking connect polled in short steps, so that a stop request or the timeout ends it.
bool connectWithin(tcp::socket& s, const tcp::endpoint& target, std::stop_token stop) {
  error_code ec;
  s.open(target.protocol(), ec);
  if (ec) return false;
  s.non_blocking(true, ec);
  s.connect(target, ec);
  // A non-blocking connect reports in_progress; polling for writability in 100 ms steps checks the
  // stop and deadline at least every 100 ms.
  if (ec == asio::error::in_progress || ec == asio::error::would_block) {
    auto deadline = std::chrono::steady_clock::now() + base::network_timeout();
    pollfd p{s.native_handle(), POLLOUT, 0};
    for (;;) {
      if (stop.stop_requested() || std::chrono::steady_clock::now() > deadline) return false;
      int r = ::poll(&p, 1, 100);
      if (r > 0) break;
      // EINTR only repeats the poll.
      if (r < 0 && errno != EINTR) return false;
    }
    int err = 0;
    socklen_t len = sizeof(err);
    // Writability alone does not mean success: SO_ERROR holds the connect result.
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return false;
    }
    ec = {};
  }
  if (ec) return false;
  // Back to blocking, because the connection is then used with synchronous reads and writes.
  s.non_blocking(false, ec);
  return !ec;
}

}  // namespace

Result<Conn> connectEngine(const Endpoint& ep, std::shared_ptr<asio::io_context> io,
                           std::stop_token stop) {
  if (stop.stop_requested()) return base::fail(cancelled());
  Conn c;
  c.io = io;
  error_code ec;
  if (ep.scheme == "unix") {
    UnixSocket s(*io);
    s.connect(asio::local::stream_protocol::endpoint(ep.socket_path), ec);
    if (ec) return base::fail(connectError(ep));
    c.sock = std::move(s);
    return c;
  }
  tcp::resolver resolver(*io);
  auto results = resolver.resolve(ep.address, ep.port, ec);
  if (ec) return base::fail(connectError(ep));
  tcp::socket s(*io);
  bool connected = false;
  for (const auto& entry : results) {
    // Closes the previous failed attempt so that connectWithin can open the socket again.
    s.close(ec);
    if (connectWithin(s, entry.endpoint(), stop)) {
      connected = true;
      break;
    }
    // A stop ends the search instead of trying further addresses.
    if (stop.stop_requested()) return base::fail(cancelled());
  }
  if (!connected) return base::fail(connectError(ep));
  if (!ep.tls) {
    c.sock = std::move(s);
    return c;
  }
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (ep.tls_verify) {
      if (!ep.ca_file.empty()) {
        ctx->load_verify_file(ep.ca_file);
      } else {
        ctx->set_default_verify_paths();
      }
      ctx->set_verify_mode(asio::ssl::verify_peer);
    } else {
      ctx->set_verify_mode(asio::ssl::verify_none);
    }
    // A client certificate is loaded only when both certificate and key files are given.
    if (!ep.cert_file.empty() && !ep.key_file.empty()) {
      ctx->use_certificate_chain_file(ep.cert_file);
      ctx->use_private_key_file(ep.key_file, asio::ssl::context::pem);
    }
    SSL* ssl = SSL_new(ctx->native_handle());
    if (ssl == nullptr) return base::fail("setting up TLS for the Docker daemon at " + ep.host);
    int fd = s.native_handle();
    // The TlsStream owns `ssl` and frees it on every return below; it is declared after `ctx`, so
    // it is destroyed first.
    auto tls = std::make_unique<TlsStream>(std::move(s), ssl);
    SSL_set_fd(ssl, fd);
    // Sends the address as SNI; the host name is checked only when verification is on.
    SSL_set_tlsext_host_name(ssl, ep.address.c_str());
    if (ep.tls_verify) SSL_set1_host(ssl, ep.address.c_str());
    // A stop during the handshake shuts the socket down, SSL_connect fails, and the check below
    // reports cancelled().
    auto guard = shutdownOnStop(stop, fd);
    // Clears old entries so ERR_get_error reads this handshake's error.
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (stop.stop_requested()) return base::fail(cancelled());
    if (r != 1) {
      unsigned long e = ERR_get_error();
      std::string why = e != 0 ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "error"
                               : "connection closed";
      // A certificate verification failure gives a more specific reason than the error queue.
      if (SSL_get_verify_result(ssl) != X509_V_OK) {
        why = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
      }
      return base::fail("TLS handshake with the Docker daemon at " + ep.host + ": " + why);
    }
    c.tls_ctx = std::move(ctx);
    c.sock = std::move(tls);
  } catch (const boost::system::system_error& e) {
    return base::fail("setting up TLS for the Docker daemon at " + ep.host + ": " +
                      e.code().message());
  }
  return c;
}

}  // namespace qv::docker
