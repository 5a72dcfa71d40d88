#pragma once

// The engine connection inside the docker module: a Unix socket, TCP, or TLS over TCP, each
// usable as a synchronous Beast stream. Boost and OpenSSL stay behind this header, which only
// the module's own files include. Our headers come first: they bring <utility>, whose
// std::exchange Boost 1.74's asio needs declared before its headers under C++20.
#include "base/error.hpp"
#include "docker/endpoint.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <stop_token>
#include <utility>
#include <variant>

namespace qv::docker {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using UnixSocket = asio::local::stream_protocol::socket;

// TLS straight on the socket with OpenSSL, as a synchronous stream Beast can read and write.
// Asio's own TLS stream works through an internal buffer pair, so a lone close_notify (the TLS
// form of a half-close) would stay in that buffer instead of reaching the engine.
class TlsStream {
 public:
  TlsStream(tcp::socket sock, SSL* ssl) : sock_(std::move(sock)), ssl_(ssl) {}
  ~TlsStream() { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  tcp::socket& next_layer() { return sock_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    auto b = *asio::buffer_sequence_begin(buffers);
    if (b.size() == 0) return 0;
    ERR_clear_error();
    int n = SSL_read(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT32_MAX)));
    if (n > 0) {
      ec = {};
      return static_cast<size_t>(n);
    }
    ec = errorOf(n);
    return 0;
  }
  // Beast's stream traits also ask for the throwing forms of read_some and write_some.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      ERR_clear_error();
      int n = SSL_write(ssl_, b.data(), static_cast<int>(std::min<size_t>(b.size(), INT32_MAX)));
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      ec = errorOf(n);
      return 0;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  error_code errorOf(int result) {
    int err = SSL_get_error(ssl_, result);
    if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    unsigned long queued = ERR_peek_error();
    if (err == SSL_ERROR_SYSCALL && queued == 0) {
      // The peer closed the connection without close_notify: the end of the stream.
      if (errno == 0) return asio::error::eof;
      return error_code(errno, boost::system::system_category());
    }
    return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  }

  tcp::socket sock_;
  SSL* ssl_;
};

// A connection to the engine. The io_context and TLS context live as long as the socket.
struct Conn {
  std::shared_ptr<asio::io_context> io;
  std::shared_ptr<asio::ssl::context> tls_ctx;
  std::variant<std::monostate, UnixSocket, tcp::socket, std::unique_ptr<TlsStream>> sock;
  boost::beast::flat_buffer buf;

  int fd() {
    if (auto* u = std::get_if<UnixSocket>(&sock)) return u->native_handle();
    if (auto* t = std::get_if<tcp::socket>(&sock)) return t->native_handle();
    if (auto* s = std::get_if<std::unique_ptr<TlsStream>>(&sock)) {
      return (*s)->next_layer().native_handle();
    }
    return -1;
  }
  bool isTls() const { return std::holds_alternative<std::unique_ptr<TlsStream>>(sock); }
  template <class F>
  auto visit(F&& f) {
    return std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, std::unique_ptr<TlsStream>>) {
            return f(*s);
          } else if constexpr (std::is_same_v<S, std::monostate>) {
            // Never reached: connections are only handed out connected.
            return f(std::get<UnixSocket>(sock));
          } else {
            return f(s);
          }
        },
        sock);
  }
  void close() {
    error_code ec;
    if (auto* u = std::get_if<UnixSocket>(&sock)) u->close(ec);
    if (auto* t = std::get_if<tcp::socket>(&sock)) t->close(ec);
    if (auto* s = std::get_if<std::unique_ptr<TlsStream>>(&sock)) (*s)->next_layer().close(ec);
  }
};

// Aborts blocking socket calls when a stop is requested: shutting the socket down wakes any
// thread blocked on it, which then fails.
inline auto shutdownOnStop(std::stop_token stop, int fd) {
  return std::stop_callback(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
}

inline base::Error cancelled() {
  return base::Error("context canceled", base::Errc::cancelled);
}

// Connects to the engine at `ep` on `io`: the Unix socket, or TCP within base::network_timeout()
// and, for a TLS endpoint, the handshake with its certificates. Errors: "Cannot connect to the
// Docker daemon at <host>. Is the docker daemon running?", the TLS set-up and handshake errors,
// or cancelled() on a stop.
Result<Conn> connectEngine(const Endpoint& ep, std::shared_ptr<asio::io_context> io,
                           std::stop_token stop);

}  // namespace qv::docker
