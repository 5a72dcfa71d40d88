#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "postgres/connection.hpp"

#include <stop_token>
#include <string>

// Administration of the shared server: the administrator connection, and provisioning and
// removal of databases, each with one login role of the same name that owns it.
namespace qv::postgres {

// The administrator's settings come from the environment `env` reads (the process environment
// in production).
// The administrator endpoint "host:port": QV_POSTGRES_ADDR, default "localhost:5432".
std::string adminAddress(const base::Getenv& env);
// The administrator password: QV_POSTGRES_PASSWORD, else the home's generated one, else "qv"
// (config::stackSetting, whose errors it returns).
Result<std::string> adminPassword(const base::Getenv& env);
// Settings for the administrator (user qv) on the given database; fails on a malformed address.
Result<ConnSettings> adminSettings(const base::Getenv& env, const std::string& dbname);

// Opens the administrator connection (database qv). The caller closes it.
Result<Connection> ConnectAdmin(std::stop_token stop, const base::Getenv& env);

// True when a database of exactly that name exists. "checking database existence: <cause>".
Result<bool> DatabaseExists(std::stop_token stop, Connection& conn, const std::string& name);
// Creates the database, the login role of the same name with the password, and makes the role
// its owner. Steps already done are not undone when a later one fails.
Result<> CreateDatabase(std::stop_token stop, Connection& conn, const std::string& name,
                        const std::string& password);
// Ends the other connections to the database and drops it if it exists; the role stays.
Result<> DropDatabaseOnly(std::stop_token stop, Connection& conn, const std::string& name);
// DropDatabaseOnly, then creates the database empty, owned by the existing role `owner`.
Result<> RecreateDatabase(std::stop_token stop, Connection& conn, const std::string& name,
                          const std::string& owner);
// Ends the other connections, drops the database and then the role of the same name, if they
// exist.
Result<> DropDatabase(std::stop_token stop, Connection& conn, const std::string& name);

}  // namespace qv::postgres
