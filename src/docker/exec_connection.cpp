/*
 * Client::startExec sends the exec start request with an Upgrade header and reads only the
 * response head. On 101 or 200 it hands the connection, plus any stream bytes already buffered
 * past the head, to an ExecConnection. readSome hands out those buffered bytes before reading the
 * socket. write and closeWrite send the exec's input; on TLS all three serialize on one mutex so a
 * reader thread and a writer thread can share the stream. Any other status reads the error body
 * and returns it as a daemon error.
 */
#include "base/encoding.hpp"
#include "docker/client.hpp"
#include "docker/session.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

// The hijacked connection of an exec: the start request upgrades the engine connection, which then
// carries the exec's input and output streams.
namespace qv::docker {

struct ExecConnection::Impl {
  Conn conn;
  std::string leftover;  // stream bytes read together with the response head
  bool tty = false;
  std::mutex tls_mu;  // TLS reads and writes share one OpenSSL object
  // Makes closeWrite a no-op after its first call.
  bool write_closed = false;
};

Result<ExecConnection> Client::startExec(const std::string& exec_id, bool tty,
                                         std::stop_token stop) {
  // The negotiated API version is needed for the "/v<version>/exec/…/start" path.
  auto v = impl_->negotiate(stop);
  if (!v) return base::fail(v.error());
  bool reused = false;
  auto conn = impl_->takeConnection(stop, reused);
  if (!conn) return base::fail(conn.error());

  http::request<http::string_body> req;
  req.method(http::verb::post);
  impl_->prepare(req, "/v" + *v + "/exec/" + base::percent_encode(exec_id) + "/start");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "tcp");
  req.body() = tty ? R"({"Detach":false,"Tty":true})" : R"({"Detach":false,"Tty":false})";
  req.prepare_payload();

  error_code ec;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // whatever follows the head is the exec's stream or an error body
  {
    // While the guard lives, a stop shuts the socket down so that a blocked write or header read
    // returns.
    auto guard = shutdownOnStop(stop, conn->fd());
    conn->visit([&](auto& s) { http::write(s, req, ec); });
    if (!ec) conn->visit([&](auto& s) { http::read_header(s, conn->buf, parser, ec); });
  }
  // Checked before `ec` because the shutdown caused by a stop also shows up as an I/O error.
  if (stop.stop_requested()) return base::fail(cancelled());
  if (ec) {
    return base::fail("error during connect to the Docker daemon at " + impl_->ep.host + ": " +
                      ec.message());
  }
  const auto& head = parser.get();
  int status = head.result_int();
  // Whatever the parser read beyond the head is kept, since it may already be the start of the
  // exec's stream.
  std::string rest(static_cast<const char*>(conn->buf.data().data()), conn->buf.size());
  conn->buf.consume(conn->buf.size());
  if (status != 101 && status != 200) {
    // The error body: by its length when given, else until the engine closes.
    std::optional<size_t> length;
    if (auto it = head.find(http::field::content_length); it != head.end()) {
      // An unparsable length gives 0, so no body is read. For example, "42" reads until at least
      // 42 bytes are held.
      length = std::strtoull(std::string(it->value()).c_str(), nullptr, 10);
    }
    auto guard = shutdownOnStop(stop, conn->fd());
    char chunk[4096];
    // At most 1 MiB (1 << 20 bytes) is collected, whatever the length header says.
    while ((!length || rest.size() < *length) && rest.size() < (1u << 20)) {
      size_t n = conn->visit([&](auto& s) { return s.read_some(asio::buffer(chunk), ec); });
      if (ec || n == 0) break;
      rest.append(chunk, n);
    }
    if (length && rest.size() > *length) rest.resize(*length);
    conn->close();
    Response r;
    r.status = status;
    r.body = rest;
    // The collected body is wrapped in a Response so the client's usual daemon-error formatting
    // applies.
    return base::fail(Impl::daemonError(r));
  }
  auto impl = std::make_unique<ExecConnection::Impl>();
  impl->conn = std::move(*conn);
  impl->leftover = std::move(rest);
  impl->tty = tty;
  return ExecConnection(std::move(impl));
}

ExecConnection::ExecConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from connection has a null `impl_`, so only the owner closes the socket.
ExecConnection::~ExecConnection() {
  if (impl_) impl_->conn.close();
}
ExecConnection::ExecConnection(ExecConnection&&) noexcept = default;
ExecConnection& ExecConnection::operator=(ExecConnection&&) noexcept = default;

bool ExecConnection::tty() const {
  return impl_->tty;
}

void ExecConnection::close() {
  impl_->conn.close();
}

Result<> ExecConnection::write(std::string_view data, std::stop_token stop) {
  Conn& c = impl_->conn;
  int fd = c.fd();
  auto guard = shutdownOnStop(stop, fd);
  if (c.isTls()) {
    std::lock_guard lock(impl_->tls_mu);
    error_code ec;
    asio::write(*std::get<std::unique_ptr<TlsStream>>(c.sock),
                asio::buffer(data.data(), data.size()), ec);
    if (stop.stop_requested()) return base::fail(cancelled());
    if (ec) return base::fail("writing to exec stream: " + ec.message());
    return {};
  }
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. Short
    // sends are retried until all of `data` is gone.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (stop.stop_requested()) return base::fail(cancelled());
    if (n < 0) return base::fail("writing to exec stream: " + base::errno_text(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> ExecConnection::closeWrite() {
  Conn& c = impl_->conn;
  if (impl_->write_closed) return {};
  // The flag is set before the attempt, so a failed close is not tried again.
  impl_->write_closed = true;
  if (c.isTls()) {
    // A TCP half-close would break TLS; its equivalent is the close_notify alert alone,
    // without waiting for the engine's.
    std::lock_guard lock(impl_->tls_mu);
    if (SSL_shutdown(std::get<std::unique_ptr<TlsStream>>(c.sock)->native_handle()) < 0) {
      return base::fail("closing exec input: TLS shutdown failed");
    }
    return {};
  }
  // Ends only the sending side: the engine sees the end of input while the output can still be
  // read.
  if (::shutdown(c.fd(), SHUT_WR) != 0) {
    return base::fail("closing exec input: " + base::errno_text(errno));
  }
  return {};
}

Result<size_t> ExecConnection::readSome(char* buf, size_t size, std::stop_token stop) {
  if (size == 0) return size_t{0};
  // Bytes read along with the response head come out before anything new is read from the socket.
  if (!impl_->leftover.empty()) {
    size_t n = std::min(size, impl_->leftover.size());
    std::memcpy(buf, impl_->leftover.data(), n);
    impl_->leftover.erase(0, n);
    return n;
  }
  Conn& c = impl_->conn;
  int fd = c.fd();
  auto guard = shutdownOnStop(stop, fd);
  if (c.isTls()) {
    auto& tls = *std::get<std::unique_ptr<TlsStream>>(c.sock);
    // Wait for bytes without holding the lock, so that a writer on another thread is not
    // blocked behind a read that has nothing to read yet.
    for (;;) {
      {
        std::lock_guard lock(impl_->tls_mu);
        if (SSL_pending(tls.native_handle()) > 0) break;
      }
      pollfd p{fd, POLLIN, 0};
      // Blocks with no timeout. A stop still ends the wait because the guard shuts the socket
      // down. Other poll errors fall through to the read, which reports them.
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    std::lock_guard lock(impl_->tls_mu);
    error_code ec;
    size_t n = tls.read_some(asio::buffer(buf, size), ec);
    if (stop.stop_requested()) return base::fail(cancelled());
    // End of stream is returned as 0 bytes, the same way recv reports it on the plain path, and
    // copyOutput stops on 0.
    if (ec == asio::error::eof) return size_t{0};
    if (ec) return base::fail("reading exec stream: " + ec.message());
    return n;
  }
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (stop.stop_requested()) return base::fail(cancelled());
    if (n < 0) return base::fail("reading exec stream: " + base::errno_text(errno));
    return static_cast<size_t>(n);
  }
}

}  // namespace qv::docker
