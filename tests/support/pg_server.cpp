/*
 * Runs a throw-away PostgreSQL cluster for tests. start finds the server binaries, makes a private
 * directory under /tmp, runs initdb with the admin password for user qv, starts the server on a
 * free loopback port, and creates database qv. When the tests run as root, every server command
 * goes through runAsOwner, which switches to the postgres user. The destructor stops the server
 * and deletes the directory, and psql runs SQL against the server.
 */
#include "tests/support/pg_server.hpp"

#include "base/process.hpp"
#include "tests/support/net.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv::testing {
namespace fs = std::filesystem;
namespace {

// The directory of initdb and pg_ctl: QV_PG_BINDIR, else the newest Debian cluster binaries,
// else wherever initdb is on PATH.
std::string findBindir() {
  if (const char* d = std::getenv("QV_PG_BINDIR"); d && *d) return d;
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "initdb")) found.push_back(e.path() / "bin");
  }
  if (!found.empty()) {
    // Sorts on the version directory's name as a number, so 16 comes after 9 where a string sort
    // would not, and back() is the newest.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      return std::stoi(a.parent_path().filename().string()) <
             std::stoi(b.parent_path().filename().string());
    });
    return found.back().string();
  }
  auto initdb = base::find_executable("initdb", base::processEnvironment());
  return initdb.empty() ? "" : fs::path(initdb).parent_path().string();
}

}  // namespace

RunResult PgServer::runAsOwner(std::vector<std::string> argv) const {
  // runAs_ is set only when started as root, because initdb and pg_ctl refuse to run as root;
  // setpriv switches to that user's uid, gid and groups.
  if (!runAs_.empty()) {
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=" + runAs_, "--regid=" + runAs_, "--init-groups", "--"});
  }
  return runProgram(argv);
}

std::unique_ptr<PgServer> PgServer::start(const std::string& adminPassword, std::string* why) {
  std::unique_ptr<PgServer> s(new PgServer);
  s->password_ = adminPassword;
  s->bindir_ = findBindir();
  if (s->bindir_.empty()) {
    *why = "PostgreSQL server binaries (initdb, pg_ctl) not found; install postgresql";
    return nullptr;
  }
  std::string tmpl = "/tmp/qv-pg-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  s->dir_ = tmpl;
  s->data_ = s->dir_ + "/data";
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw) {
      *why = "running as root and no 'postgres' user exists to own the test cluster";
      return nullptr;
    }
    s->runAs_ = "postgres";
    // The owning user must be able to create the data directory inside this one.
    if (::chown(s->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "chown of the test cluster directory failed";
      return nullptr;
    }
  }
  ::chmod(s->dir_.c_str(), 0700);
  std::string pwfile = s->dir_ + "/pwfile";
  {
    std::ofstream f(pwfile);
    f << adminPassword << "\n";
  }
  // initdb runs as the owner, so that user must be able to read the password file.
  if (!s->runAs_.empty()) {
    passwd* pw = ::getpwnam("postgres");
    (void)::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid);
  }

  auto init = s->runAsOwner({s->bindir_ + "/initdb", "-D", s->data_, "--username=qv",
                             "--pwfile=" + pwfile, "--auth-local=trust",
                             "--auth-host=scram-sha-256", "--encoding=UTF8", "--locale=C.UTF-8"});
  // The password file is removed whether or not initdb succeeded.
  fs::remove(pwfile);
  if (init.code != 0) {
    *why = "initdb failed: " + describe(init);
    return nullptr;
  }
  // Another process may take the port between freePort and pg_ctl binding it, so up to five fresh
  // ports are tried; only the last failure is reported in why.
  for (int attempt = 0; attempt < 5 && !s->started_; ++attempt) {
    s->port_ = freePort();
    auto start = s->runAsOwner(
        {s->bindir_ + "/pg_ctl", "-D", s->data_, "-w", "-s", "-l", s->dir_ + "/server.log", "-o",
         "-p " + std::to_string(s->port_) + " -k " + s->dir_ +
             " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200",
         "start"});
    s->started_ = start.code == 0;
    if (!s->started_ && attempt == 4) *why = "pg_ctl start failed: " + describe(start);
  }
  if (!s->started_) return nullptr;
  auto db = s->psql("postgres", "CREATE DATABASE qv");
  if (db.code != 0) {
    *why = "creating database qv failed: " + describe(db);
    return nullptr;
  }
  return s;
}

PgServer::~PgServer() {
  if (started_) {
    // Immediate mode skips the shutdown checkpoint; the data is deleted next anyway.
    runAsOwner({bindir_ + "/pg_ctl", "-D", data_, "-w", "-s", "-m", "immediate", "stop"});
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(dir_, ec);
  }
}

std::string PgServer::addr() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::map<std::string, std::string> PgServer::env() const {
  return {{"QV_POSTGRES_ADDR", addr()}, {"QV_POSTGRES_PASSWORD", password_}};
}

RunResult PgServer::psql(const std::string& db, const std::string& sql, const std::string& user,
                         const std::string& password) const {
  RunOptions o;
  // Only user qv falls back to the admin password: psql("qv", sql) sends password_, while another
  // user with no password sends an empty one.
  o.env["PGPASSWORD"] = user == "qv" && password.empty() ? password_ : password;
  o.env["PGCONNECT_TIMEOUT"] = "10";
  o.input = sql;
  // -A and -t print bare values, so a count reads "1\n"; ON_ERROR_STOP turns a failed statement
  // into a nonzero exit.
  return runProgram({bindir_ + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                     "127.0.0.1", "-p", std::to_string(port_), "-U", user, "-d", db, "-f", "-"},
                    o);
}

}  // namespace qv::testing
