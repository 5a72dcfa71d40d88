#include "postgres/connection.hpp"

#include <libpq-fe.h>

namespace qv::postgres {
namespace {

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

std::string trimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The server's error in the form "SEVERITY: message (SQLSTATE code)"; libpq's own text when
// the failure never reached the server.
std::string resultError(PGconn* conn, const PGresult* r) {
  const char* msg = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (msg == nullptr) {
    std::string text = r ? PQresultErrorMessage(r) : "";
    if (text.empty()) text = PQerrorMessage(conn);
    return trimNewlines(text);
  }
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string out = std::string(sev ? sev : "ERROR") + ": " + msg;
  if (code) out += std::string(" (SQLSTATE ") + code + ")";
  return out;
}

}  // namespace

struct Connection::Impl {
  PGconn* conn = nullptr;
  ~Impl() {
    if (conn) PQfinish(conn);
  }
};

Connection::Connection() = default;
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

void Connection::close() {
  impl_.reset();
}
bool Connection::open() const {
  return impl_ && impl_->conn;
}

Result<Connection> Connect(const ConnSettings& s, std::stop_token stop) {
  if (stop.stop_requested()) return base::fail("context canceled", base::Errc::cancelled);
  // Keyword/value arrays: no value is ever parsed as part of a connection string.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "client_encoding",
                        nullptr};
  const char* vals[] = {s.host.c_str(),   s.port.c_str(), s.user.c_str(), s.password.c_str(),
                        s.dbname.c_str(), "disable",      "UTF8",         nullptr};
  PGconn* raw = PQconnectdbParams(keys, vals, 0);
  Connection c;
  c.impl_ = std::make_unique<Connection::Impl>();
  c.impl_->conn = raw;
  if (raw == nullptr) return base::fail("out of memory allocating a PostgreSQL connection");
  if (PQstatus(raw) != CONNECTION_OK) return base::fail(trimNewlines(PQerrorMessage(raw)));
  // Server notices (for example "database does not exist, skipping") are not for the user.
  PQsetNoticeProcessor(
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

  PGcancel* cancel = PQgetCancel(conn);
  ResultPtr r;
  {
    std::stop_callback onStop(stop, [cancel] {
      char buf[256];
      if (cancel) PQcancel(cancel, buf, sizeof buf);
    });
    r.reset(PQexecParams(conn, text.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(),
                         nullptr, nullptr, 0));
  }
  if (cancel) PQfreeCancel(cancel);
  auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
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
  int n = PQntuples(r->get());
  int m = PQnfields(r->get());
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row;
    std::vector<bool> nulls;
    for (int j = 0; j < m; ++j) {
      row.emplace_back(PQgetvalue(r->get(), i, j), PQgetlength(r->get(), i, j));
      nulls.push_back(PQgetisnull(r->get(), i, j) == 1);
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
  std::string_view n = PQcmdTuples(r->get());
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
