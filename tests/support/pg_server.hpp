#pragma once

#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A throw-away PostgreSQL server for the integration tier: its own data directory in /tmp, a
// free loopback port, and the administrator role `qv` with database `qv` as the stack's image
// makes them (password login over TCP, trusted local socket).
namespace qv::testing {

class PgServer {
 public:
  // Starts a server whose administrator password is `adminPassword`. On failure returns null
  // and puts the reason into *why (no PostgreSQL binaries, initdb or start failure).
  static std::unique_ptr<PgServer> start(const std::string& adminPassword, std::string* why);
  ~PgServer();  // stops the server and removes its directory

  // "127.0.0.1:<port>", the value for QV_POSTGRES_ADDR.
  std::string addr() const;
  int port() const { return port_; }
  const std::string& adminPassword() const { return password_; }
  // Environment that points qv at this server.
  std::map<std::string, std::string> env() const;

  // Runs SQL through psql over TCP (ON_ERROR_STOP, unaligned tuples-only output), as `user`
  // (default: the administrator) on database `db`.
  RunResult psql(const std::string& db, const std::string& sql, const std::string& user = "qv",
                 const std::string& password = "") const;

 private:
  PgServer() = default;
  RunResult runAsOwner(std::vector<std::string> argv) const;

  std::string bindir_;
  std::string dir_;
  std::string data_;
  std::string password_;
  std::string runAs_;  // "postgres" when we are root (initdb refuses root)
  int port_ = 0;
  bool started_ = false;
};

// A test suite that shares one server: the suite's SetUpTestSuite calls startServer, and the
// server stops after its last test. Each test fails or is skipped (QV_PEER_MISSING) when the
// server could not start.
class PgServerTest : public ::testing::Test {
 protected:
  static void startServer(const std::string& adminPassword) {
    server_ = PgServer::start(adminPassword, &why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) QV_PEER_MISSING("PostgreSQL test server: " + why_);
  }

  static inline PgServer* server_ = nullptr;
  static inline std::string why_;
};

}  // namespace qv::testing
