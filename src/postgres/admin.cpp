/*
 * Builds the administrator's connection settings from the environment and runs provisioning SQL on
 * an administrator connection. adminAddress and adminPassword feed adminSettings, which
 * ConnectAdmin uses to open database qv. The other functions take that connection from the caller
 * and splice names in through quoteIdentifier and passwords through quoteLiteral. RecreateDatabase
 * and DropDatabase both start with DropDatabaseOnly, so other sessions on the database end before
 * any DROP.
 */
#include "postgres/admin.hpp"

#include "config/secrets.hpp"

namespace qv::postgres {

std::string adminAddress(const base::Getenv& env) {
  return base::envOr(env, "QV_POSTGRES_ADDR", "localhost:5432");
}
Result<std::string> adminPassword(const base::Getenv& env) {
  return config::stackSetting(env, "QV_POSTGRES_PASSWORD", "qv");
}

Result<ConnSettings> adminSettings(const base::Getenv& env, const std::string& dbname) {
  std::string addr = adminAddress(env);
  // rfind takes the last colon, so a bracketed IPv6 address keeps its inner colons: "[::1]:5432"
  // gives host "[::1]" and port "5432".
  auto colon = addr.rfind(':');
  // Rejects a missing colon, an empty host (":5432") and an empty port ("db:"). The port is not
  // checked to be numeric.
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) {
    return base::fail("invalid administrator address " + addr + ": want host:port");
  }
  std::string host = addr.substr(0, colon);
  // Brackets are stripped only when the host is longer than two characters, so "[::1]" becomes
  // "::1" while "[]" stays as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  ConnSettings s;
  s.host = host;
  s.port = addr.substr(colon + 1);
  s.user = "qv";
  auto password = adminPassword(env);
  if (!password) return base::fail(std::move(password).error());
  s.password = std::move(*password);
  s.dbname = dbname;
  return s;
}

Result<Connection> ConnectAdmin(std::stop_token stop, const base::Getenv& env) {
  auto addr = adminAddress(env);
  // Errors from the settings and from the connect step get the same hint naming the address.
  auto failure = [&](base::Error e) {
    return base::wrap("couldn't connect to postgres on " + addr + " — is qv running? run 'qv up'",
                      std::move(e));
  };
  auto settings = adminSettings(env, "qv");
  if (!settings) return failure(std::move(settings).error());
  auto conn = Connect(*settings, stop);
  if (!conn) return failure(std::move(conn).error());
  return conn;
}

Result<bool> DatabaseExists(std::stop_token stop, Connection& conn, const std::string& name) {
  auto rows =
      conn.query("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1)", {name}, stop);
  if (!rows) return base::wrap("checking database existence", std::move(rows).error());
  if (rows->size() != 1 || rows->values[0].size() != 1) {
    return base::fail("checking database existence: unexpected result shape");
  }
  // EXISTS yields a boolean, which arrives as the text "t" or "f".
  return rows->values[0][0] == "t";
}

Result<> CreateDatabase(std::stop_token stop, Connection& conn, const std::string& name,
                        const std::string& password) {
  // The quoted name is used for both the database and the role, so the two keep exactly the same
  // spelling and case.
  auto id = quoteIdentifier(name);
  if (auto r = conn.exec("CREATE DATABASE " + id, {}, stop); !r) {
    return base::wrap("creating database " + name, std::move(r).error());
  }
  if (auto r =
          conn.exec("CREATE USER " + id + " WITH PASSWORD " + quoteLiteral(password), {}, stop);
      !r) {
    return base::wrap("creating user " + name, std::move(r).error());
  }
  // Ownership comes last because it needs both the database and the role to exist.
  if (auto r = conn.exec("ALTER DATABASE " + id + " OWNER TO " + id, {}, stop); !r) {
    return base::wrap("granting ownership of " + name, std::move(r).error());
  }
  return {};
}

Result<> DropDatabaseOnly(std::stop_token stop, Connection& conn, const std::string& name) {
  // DROP DATABASE fails while other sessions are connected, so those sessions are ended first.
  // This session's own backend is excluded through pg_backend_pid.
  if (auto r = conn.query(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
          "pg_backend_pid()",
          {name}, stop);
      !r) {
    return base::wrap("terminating connections for " + name, std::move(r).error());
  }
  if (auto r = conn.exec("DROP DATABASE IF EXISTS " + quoteIdentifier(name), {}, stop); !r) {
    return base::wrap("dropping database " + name, std::move(r).error());
  }
  return {};
}

Result<> RecreateDatabase(std::stop_token stop, Connection& conn, const std::string& name,
                          const std::string& owner) {
  if (auto r = DropDatabaseOnly(stop, conn, name); !r) return r;
  if (auto r =
          conn.exec("CREATE DATABASE " + quoteIdentifier(name) + " OWNER " + quoteIdentifier(owner),
                    {}, stop);
      !r) {
    return base::wrap("recreating database " + name, std::move(r).error());
  }
  return {};
}

Result<> DropDatabase(std::stop_token stop, Connection& conn, const std::string& name) {
  if (auto r = DropDatabaseOnly(stop, conn, name); !r) return r;
  // The role is dropped after the database, because PostgreSQL refuses to drop a role that still
  // owns a database.
  if (auto r = conn.exec("DROP USER IF EXISTS " + quoteIdentifier(name), {}, stop); !r) {
    return base::wrap("dropping user " + name, std::move(r).error());
  }
  return {};
}

}  // namespace qv::postgres
