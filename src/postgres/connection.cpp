#include "postgres/connection.hpp"

#include "base/interrupt.hpp"

#include <libpq-fe.h>

#include <dlfcn.h>

#include <mutex>

namespace qv::postgres {
namespace {

// libpq is opened on first use rather than linked: its dependencies (Kerberos, LDAP, TLS) cost
// more start-up time than most commands take in all, and most commands never talk to PostgreSQL.
// clang-format off
#define QV_LIBPQ_FUNCTIONS(X)                                                                  \
  X(PQcancel) X(PQclear) X(PQcmdTuples) X(PQconnectdbParams) X(PQerrorMessage) X(PQexecParams) \
  X(PQfinish) X(PQfreeCancel) X(PQgetCancel) X(PQgetisnull) X(PQgetlength) X(PQgetvalue)       \
  X(PQnfields) X(PQntuples) X(PQresultErrorField) X(PQresultErrorMessage) X(PQresultStatus)    \
  X(PQsetNoticeProcessor) X(PQstatus)
// clang-format on

struct LibPQ {
#define QV_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  QV_LIBPQ_FUNCTIONS(QV_LIBPQ_MEMBER)
#undef QV_LIBPQ_MEMBER
};

LibPQ gLibPQ;

// Loads libpq once; later calls return the first outcome.
Result<> loadLibPQ() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    const char* candidates[] = {
#ifdef QV_LIBPQ_PATH
        QV_LIBPQ_PATH,
#endif
        "libpq.so.5", "libpq.5.dylib", "libpq.dylib"};
    void* handle = nullptr;
    std::string errors;
    // Lazy binding, as for any linked library: the functions qv calls are each looked up below,
    // and libpq's own calls into its many libraries resolve when first made.
    for (const char* c : candidates) {
      handle = ::dlopen(c, RTLD_LAZY | RTLD_LOCAL);
      if (handle) break;
      if (const char* e = ::dlerror()) errors = e;
    }
    if (!handle) {
      failure = "loading libpq: " + errors;
      return;
    }
#define QV_LIBPQ_LOAD(name)                                                  \
  gLibPQ.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!gLibPQ.name && failure.empty()) failure = "loading libpq: missing symbol " #name;
    QV_LIBPQ_FUNCTIONS(QV_LIBPQ_LOAD)
#undef QV_LIBPQ_LOAD
  });
  if (!failure.empty()) return base::fail(failure);
  return {};
}

// Valid once loadLibPQ has succeeded, which every Connection guarantees.
const LibPQ& pq() {
  return gLibPQ;
}

struct ResultFree {
  void operator()(PGresult* r) const { pq().PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

std::string trimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The server's error in the form "SEVERITY: message (SQLSTATE code)"; libpq's own text when
// the failure never reached the server.
std::string resultError(PGconn* conn, const PGresult* r) {
  const char* msg = r ? pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (msg == nullptr) {
    std::string text = r ? pq().PQresultErrorMessage(r) : "";
    if (text.empty()) text = pq().PQerrorMessage(conn);
    return trimNewlines(text);
  }
  const char* sev = pq().PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = pq().PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string out = std::string(sev ? sev : "ERROR") + ": " + msg;
  if (code) out += std::string(" (SQLSTATE ") + code + ")";
  return out;
}

}  // namespace

struct Connection::Impl {
  PGconn* conn = nullptr;
  ~Impl() {
    if (conn) pq().PQfinish(conn);
  }
};

Connection::Connection() = default;
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

void Connection::close() {
  impl_.reset();
}

Result<Connection> Connect(const ConnSettings& s, std::stop_token stop) {
  if (stop.stop_requested()) return base::fail("context canceled", base::Errc::cancelled);
  if (auto ok = loadLibPQ(); !ok) return base::fail(std::move(ok).error());
  // Keyword/value arrays: no value is ever parsed as part of a connection string. A server that
  // accepts and never answers must not hold the command: the connection has a time limit. The
  // stack's server speaks neither TLS nor GSSAPI, so libpq is not left to look for Kerberos
  // credentials first. The connection is named, so that qv knows its own in the server's list.
  const std::string timeout = std::to_string(base::network_timeout().count());
  const char* keys[] = {"host",
                        "port",
                        "user",
                        "password",
                        "dbname",
                        "sslmode",
                        "gssencmode",
                        "client_encoding",
                        "connect_timeout",
                        "application_name",
                        nullptr};
  const char* vals[] = {s.host.c_str(),   s.port.c_str(),   s.user.c_str(), s.password.c_str(),
                        s.dbname.c_str(), "disable",        "disable",      "UTF8",
                        timeout.c_str(),  kApplicationName, nullptr};
  PGconn* raw = pq().PQconnectdbParams(keys, vals, 0);
  Connection c;
  c.impl_ = std::make_unique<Connection::Impl>();
  c.impl_->conn = raw;
  if (raw == nullptr) return base::fail("out of memory allocating a PostgreSQL connection");
  if (pq().PQstatus(raw) != CONNECTION_OK)
    return base::fail(trimNewlines(pq().PQerrorMessage(raw)));
  // Server notices (for example "database does not exist, skipping") are not for the user.
  pq().PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  return c;
}

namespace {

Result<ResultPtr> run(PGconn* conn, std::string_view sql, const std::vector<std::string>& params,
                      std::stop_token stop) {
  if (conn == nullptr) return base::fail("connection is closed");
  if (stop.stop_requested()) return base::fail("context canceled", base::Errc::cancelled);
  std::vector<const char*> vals;
  vals.reserve(params.size());
  for (const auto& p : params) vals.push_back(p.c_str());
  std::string text(sql);

  PGcancel* cancel = pq().PQgetCancel(conn);
  ResultPtr r;
  {
    std::stop_callback onStop(stop, [cancel] {
      char buf[256];
      if (cancel) pq().PQcancel(cancel, buf, sizeof buf);
    });
    r.reset(pq().PQexecParams(conn, text.c_str(), static_cast<int>(vals.size()), nullptr,
                              vals.data(), nullptr, nullptr, 0));
  }
  if (cancel) pq().PQfreeCancel(cancel);
  auto status = r ? pq().PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    auto err = resultError(conn, r.get());
    if (stop.stop_requested()) return base::fail(err, base::Errc::cancelled);
    return base::fail(err);
  }
  return r;
}

}  // namespace

Result<Rows> Connection::query(std::string_view sql, const std::vector<std::string>& params,
                               std::stop_token stop) {
  auto r = run(impl_ ? impl_->conn : nullptr, sql, params, stop);
  if (!r) return base::fail(std::move(r).error());
  Rows rows;
  int n = pq().PQntuples(r->get());
  int m = pq().PQnfields(r->get());
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row;
    std::vector<bool> nulls;
    for (int j = 0; j < m; ++j) {
      row.emplace_back(pq().PQgetvalue(r->get(), i, j), pq().PQgetlength(r->get(), i, j));
      nulls.push_back(pq().PQgetisnull(r->get(), i, j) == 1);
    }
    rows.values.push_back(std::move(row));
    rows.nulls.push_back(std::move(nulls));
  }
  return rows;
}

Result<std::int64_t> Connection::exec(std::string_view sql, const std::vector<std::string>& params,
                                      std::stop_token stop) {
  auto r = run(impl_ ? impl_->conn : nullptr, sql, params, stop);
  if (!r) return base::fail(std::move(r).error());
  std::string_view n = pq().PQcmdTuples(r->get());
  std::int64_t count = 0;
  for (char ch : n) count = count * 10 + (ch - '0');
  return count;
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string textArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace qv::postgres
