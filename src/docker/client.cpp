// <utility> first: Boost 1.74's asio needs std::exchange declared before its headers under C++20.
#include "docker/client.hpp"

#include "base/encoding.hpp"
#include "base/interrupt.hpp"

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
#include <openssl/x509v3.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

namespace qv::docker {
namespace {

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
auto shutdownOnStop(std::stop_token stop, int fd) {
  return std::stop_callback(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
}

base::Error cancelled() {
  return base::Error("context canceled", base::Errc::cancelled);
}

}  // namespace

bool versionLess(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    long v = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    s.remove_prefix(i < s.size() ? i + 1 : i);
    return v;
  };
  while (!a.empty() || !b.empty()) {
    long x = next(a), y = next(b);
    if (x != y) return x < y;
  }
  return false;
}

namespace {

struct Response {
  int status = 0;
  std::string body;
  std::string api_version;
};

}  // namespace

struct ExecConnection::Impl {
  Conn conn;
  std::string leftover;  // stream bytes read together with the response head
  bool tty = false;
  std::mutex tls_mu;  // TLS reads and writes share one OpenSSL object
  bool write_closed = false;
};

struct Client::Impl {
  Endpoint ep;
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  std::optional<Conn> idle;
  std::string version;

  std::string connectError() const {
    return "Cannot connect to the Docker daemon at " + ep.host + ". Is the docker daemon running?";
  }

  Result<Conn> connect(std::stop_token stop) {
    if (stop.stop_requested()) return base::fail(cancelled());
    Conn c;
    c.io = io;
    error_code ec;
    if (ep.scheme == "unix") {
      UnixSocket s(*io);
      s.connect(asio::local::stream_protocol::endpoint(ep.socket_path), ec);
      if (ec) return base::fail(connectError());
      c.sock = std::move(s);
      return c;
    }
    tcp::resolver resolver(*io);
    auto results = resolver.resolve(ep.address, ep.port, ec);
    if (ec) return base::fail(connectError());
    tcp::socket s(*io);
    bool connected = false;
    for (const auto& entry : results) {
      s.close(ec);
      if (connectWithin(s, entry.endpoint(), stop)) {
        connected = true;
        break;
      }
      if (stop.stop_requested()) return base::fail(cancelled());
    }
    if (!connected) return base::fail(connectError());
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
      if (!ep.cert_file.empty() && !ep.key_file.empty()) {
        ctx->use_certificate_chain_file(ep.cert_file);
        ctx->use_private_key_file(ep.key_file, asio::ssl::context::pem);
      }
      SSL* ssl = SSL_new(ctx->native_handle());
      if (ssl == nullptr) return base::fail("setting up TLS for the Docker daemon at " + ep.host);
      int fd = s.native_handle();
      auto tls = std::make_unique<TlsStream>(std::move(s), ssl);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, ep.address.c_str());
      if (ep.tls_verify) SSL_set1_host(ssl, ep.address.c_str());
      auto guard = shutdownOnStop(stop, fd);
      ERR_clear_error();
      int r = SSL_connect(ssl);
      if (stop.stop_requested()) return base::fail(cancelled());
      if (r != 1) {
        unsigned long e = ERR_get_error();
        std::string why = e != 0 ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "error"
                                 : "connection closed";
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

  // A non-blocking connect polled in short steps, so that a stop request or the timeout ends it.
  static bool connectWithin(tcp::socket& s, const tcp::endpoint& target, std::stop_token stop) {
    error_code ec;
    s.open(target.protocol(), ec);
    if (ec) return false;
    s.non_blocking(true, ec);
    s.connect(target, ec);
    if (ec == asio::error::in_progress || ec == asio::error::would_block) {
      auto deadline = std::chrono::steady_clock::now() + base::network_timeout();
      pollfd p{s.native_handle(), POLLOUT, 0};
      for (;;) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() > deadline) return false;
        int r = ::poll(&p, 1, 100);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return false;
      }
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return false;
      }
      ec = {};
    }
    if (ec) return false;
    s.non_blocking(false, ec);
    return !ec;
  }

  Result<Conn> takeConnection(std::stop_token stop, bool& reused) {
    reused = idle.has_value();
    if (idle) {
      Conn c = std::move(*idle);
      idle.reset();
      return c;
    }
    return connect(stop);
  }

  std::string hostHeader() const {
    return ep.scheme == "unix" ? std::string("docker") : ep.address + ":" + ep.port;
  }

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
                             std::stop_token stop, bool bounded = false) {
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
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      if (verb == http::verb::head) parser.skip(true);
      const auto limit = base::network_timeout();
      std::stop_source expired;
      {
        std::jthread timer;
        if (bounded) {
          timer = std::jthread([&expired, limit](std::stop_token finished) {
            std::mutex m;
            std::condition_variable_any wake;
            std::unique_lock hold(m);
            if (!wake.wait_for(hold, finished, limit, [] { return false; }) &&
                !finished.stop_requested())
              expired.request_stop();
          });
        }
        auto guard = shutdownOnStop(stop, conn->fd());
        auto timeGuard = shutdownOnStop(expired.get_token(), conn->fd());
        conn->visit([&](auto& s) { http::write(s, req, ec); });
        if (!ec) conn->visit([&](auto& s) { http::read(s, conn->buf, parser, ec); });
      }
      if (stop.stop_requested()) return base::fail(cancelled());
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

  // The error of an engine that did not answer in time.
  static bool silent(const base::Error& e) {
    return e.message().find(": no answer within ") != std::string::npos;
  }

  static base::Error daemonError(const Response& r) {
    return base::Error("Error response from daemon: " + decodeErrorMessage(r.body),
                       r.status == 404 ? base::Errc::not_found : base::Errc::other);
  }

  Result<std::string> negotiate(std::stop_token stop) {
    if (!version.empty()) return version;
    if (!ep.api_version.empty()) return version = ep.api_version;
    // The first exchange shows whether an engine answers at all: it may not hang.
    auto ping = roundTrip(http::verb::head, "/_ping", "", stop, true);
    if (!ping || ping->status != 200) {
      if (!ping && (ping.error().is(base::Errc::cancelled) || silent(ping.error())))
        return base::fail(ping.error());
      ping = roundTrip(http::verb::get, "/_ping", "", stop, true);
    }
    if (!ping) return base::fail(ping.error());
    if (ping->status != 200 && ping->api_version.empty()) return base::fail(daemonError(*ping));
    // Engines too old to announce their version speak at least 1.24.
    std::string daemon = ping->api_version.empty() ? std::string("1.24") : ping->api_version;
    version = versionLess(daemon, kMaxApiVersion) ? daemon : std::string(kMaxApiVersion);
    return version;
  }

  Result<Response> call(http::verb verb, const std::string& path, const std::string& body,
                        std::stop_token stop) {
    auto v = negotiate(stop);
    if (!v) return base::fail(v.error());
    auto r = roundTrip(verb, "/v" + *v + path, body, stop);
    if (!r) return r;
    if (r->status < 200 || r->status >= 300) return base::fail(daemonError(*r));
    return r;
  }

  // A container's stop or start: 304 answers that it was stopped or running already.
  Result<> changeContainer(const std::string& id, std::string_view action, std::stop_token stop) {
    auto v = negotiate(stop);
    if (!v) return base::fail(v.error());
    auto r =
        roundTrip(http::verb::post,
                  "/v" + *v + "/containers/" + base::percent_encode(id) + "/" + std::string(action),
                  "", stop);
    if (!r) return base::fail(r.error());
    if (r->status == 304) return {};
    if (r->status < 200 || r->status >= 300) return base::fail(daemonError(*r));
    return {};
  }
};

Client::Client(Endpoint endpoint) : impl_(std::make_unique<Impl>()) {
  impl_->ep = std::move(endpoint);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Client> Client::fromEnvironment() {
  auto ep = resolveEndpoint(base::processEnvironment());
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
  if (impl_->idle) impl_->idle->close();
  impl_->idle.reset();
}

Result<std::vector<Container>> Client::listContainers(const ListOptions& options,
                                                      std::stop_token stop) {
  std::string path = "/containers/json";
  std::string sep = "?";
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
  auto r = impl_->call(http::verb::post,
                       "/exec/" + base::percent_encode(exec_id) +
                           "/resize?h=" + std::to_string(rows) + "&w=" + std::to_string(cols),
                       "", stop);
  if (!r) return base::fail(r.error());
  return {};
}

Result<ExecConnection> Client::startExec(const std::string& exec_id, bool tty,
                                         std::stop_token stop) {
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
    auto guard = shutdownOnStop(stop, conn->fd());
    conn->visit([&](auto& s) { http::write(s, req, ec); });
    if (!ec) conn->visit([&](auto& s) { http::read_header(s, conn->buf, parser, ec); });
  }
  if (stop.stop_requested()) return base::fail(cancelled());
  if (ec) {
    return base::fail("error during connect to the Docker daemon at " + impl_->ep.host + ": " +
                      ec.message());
  }
  const auto& head = parser.get();
  int status = head.result_int();
  std::string rest(static_cast<const char*>(conn->buf.data().data()), conn->buf.size());
  conn->buf.consume(conn->buf.size());
  if (status != 101 && status != 200) {
    // The error body: by its length when given, else until the engine closes.
    std::optional<size_t> length;
    if (auto it = head.find(http::field::content_length); it != head.end()) {
      length = std::strtoull(std::string(it->value()).c_str(), nullptr, 10);
    }
    auto guard = shutdownOnStop(stop, conn->fd());
    char chunk[4096];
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
    return base::fail(Impl::daemonError(r));
  }
  auto impl = std::make_unique<ExecConnection::Impl>();
  impl->conn = std::move(*conn);
  impl->leftover = std::move(rest);
  impl->tty = tty;
  return ExecConnection(std::move(impl));
}

ExecConnection::ExecConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
  if (::shutdown(c.fd(), SHUT_WR) != 0) {
    return base::fail("closing exec input: " + base::errno_text(errno));
  }
  return {};
}

Result<size_t> ExecConnection::readSome(char* buf, size_t size, std::stop_token stop) {
  if (size == 0) return size_t{0};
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
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    std::lock_guard lock(impl_->tls_mu);
    error_code ec;
    size_t n = tls.read_some(asio::buffer(buf, size), ec);
    if (stop.stop_requested()) return base::fail(cancelled());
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
