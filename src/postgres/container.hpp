#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "postgres/operation.hpp"

#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

namespace qv::docker {
class Client;
}

// PostgreSQL client tools run inside the stack's database container, never on the host.
namespace qv::postgres {

using base::Result;

// The id of the one running container labelled as service db of Compose project qv.
Result<std::string> quorvanePostgresContainer(std::stop_token stop, docker::Client& client);

// Runs argv in the container (no stdin, no terminal) and returns trimmed stdout, a newline and
// trimmed stderr, trimmed once more. A non-zero exit fails with "database command exited with
// status %d[: output]"; the output is returned alongside that error through *outputOnError.
Result<std::string> execInContainer(std::stop_token stop, docker::Client& client,
                                    const std::string& container,
                                    const std::vector<std::string>& argv,
                                    std::string* outputOnError = nullptr);

// As execInContainer, for commands that must not outlive the caller: argv runs under a shell
// that first writes its process id to pidFile (in the container; the caller removes it). When
// `stop` fires while the command runs, the process is ended through further execs (SIGTERM,
// then SIGKILL after 30 s) and waited for before the cancelled error is returned, so nothing it
// does comes after the return.
Result<std::string> execInContainerToEnd(std::stop_token stop, docker::Client& client,
                                         const std::string& container,
                                         const std::vector<std::string>& argv,
                                         const std::string& pidFile);

// Creates `path` in the container exclusively (it must not exist yet) with `content`, mode
// 0600. The content travels on the exec's standard input only. The caller removes the file.
Result<> writeSecretFileInContainer(std::stop_token stop, docker::Client& client,
                                    const std::string& container, const std::string& path,
                                    const std::string& content);

// A new error whose text is the given one's with every occurrence of `secret` replaced by
// "[redacted]".
base::Error redactError(const base::Error& err, const std::string& secret);

// A role's login to one database of the shared server, as the tools in the database container
// reach it (localhost:5432 there).
struct Login {
  std::string user;
  std::string password;
  std::string database;
};

// A psql session inside the database container as `login`, input from inFd. When inFd is a
// terminal, psql gets one too and its terminal output goes to `out`; otherwise psql reads the
// input as a script and its standard output goes to `out`, its standard error to `err` (null:
// to `out`). The password travels in a password file in a private OperationDir (which
// `housekeeping` governs), removed when psql ends; the connection reaches psql as
// --dbname=<settings>, never as an argument of its own. Returns psql's exit status when it has
// ended.
Result<int> PSQLSession(const base::Getenv& env, std::stop_token stop, const Login& login, int inFd,
                        std::ostream& out, std::ostream* err, const Housekeeping& housekeeping);
// The same on a connection URL, which must pass checkSourceURL (its error is returned
// unchanged).
Result<int> PSQLSession(const base::Getenv& env, std::stop_token stop, const std::string& url,
                        int inFd, std::ostream& out, std::ostream* err,
                        const Housekeeping& housekeeping);
// PSQLSession with every output on `out`; a non-zero exit fails with "psql exited with status %d".
Result<> OpenPSQL(const base::Getenv& env, std::stop_token stop, const std::string& url, int inFd,
                  std::ostream& out);

}  // namespace qv::postgres
