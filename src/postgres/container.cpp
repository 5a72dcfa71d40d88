#include "postgres/container.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/terminal.hpp"
#include "docker/client.hpp"
#include "docker/exec.hpp"
#include "postgres/operation.hpp"
#include "postgres/replace.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace qv::postgres {
namespace {

// Ends a started exec whose caller stopped waiting: signals the process that wrote pidFile and
// waits until the engine reports the exec ended. Runs under no stop token of the caller's.
void endExec(docker::Client& client, const std::string& container, const std::string& execID,
             const std::string& pidFile) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto last = start - std::chrono::seconds(1);
  for (;;) {
    auto st = client.inspectExec(execID);
    // Not running: ended, or never started because the start request did not get through.
    if (!st || !st->running) return;
    auto now = clock::now();
    if (now - start > std::chrono::seconds(40)) return;
    // Sent again every second: the process may not have written its id at the first attempt.
    if (now - last >= std::chrono::seconds(1)) {
      last = now;
      const char* sig = now - start < std::chrono::seconds(30) ? "TERM" : "KILL";
      docker::ExecConfig cfg;
      cfg.cmd = {"sh", "-c", std::string("kill -") + sig + " \"$(cat \"$1\")\"", "sh", pidFile};
      (void)docker::runExec(client, container, cfg, std::nullopt);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Runs argv in the container and returns its output as execInContainer describes. With a pid
// file, argv runs under a shell that first writes its process id there, and a stop ends it
// through endExec before this returns.
Result<std::string> runInContainer(std::stop_token stop, docker::Client& client,
                                   const std::string& container,
                                   const std::vector<std::string>& argv, const std::string* pidFile,
                                   std::string* outputOnError) {
  if (outputOnError) outputOnError->clear();
  docker::ExecConfig cfg;
  docker::ExecOptions options;
  if (pidFile) {
    cfg.cmd = {"sh", "-ec", "echo $$ > \"$1\"; shift; exec \"$@\"", "sh", *pidFile};
    options.on_stop = [&](const std::string& execID) {
      endExec(client, container, execID, *pidFile);
    };
  }
  cfg.cmd.insert(cfg.cmd.end(), argv.begin(), argv.end());
  auto run = docker::runExec(client, container, cfg, options, stop);
  if (!run) return base::wrap("running database command", std::move(run).error());

  std::string combined =
      base::trimSpace(base::trimSpace(run->out) + "\n" + base::trimSpace(run->err));
  if (run->exit_code == 0) return combined;
  auto status = "database command exited with status " + std::to_string(run->exit_code);
  if (combined.empty()) return base::fail(status);
  if (outputOnError) *outputOnError = combined;
  return base::fail(status + ": " + combined);
}

}  // namespace

Result<std::string> quorvanePostgresContainer(std::stop_token stop, docker::Client& client) {
  docker::ListOptions opts;
  opts.all = false;
  opts.labels = {"com.docker.compose.project=qv", "com.docker.compose.service=db"};
  auto list = client.listContainers(opts, stop);
  if (!list) return base::wrap("finding Quorvane Postgres container", std::move(list).error());
  if (list->size() != 1) {
    return base::fail(
        "could not find exactly one running Quorvane Postgres container — run 'qv up' first");
  }
  return list->front().id;
}

Result<std::string> execInContainer(std::stop_token stop, docker::Client& client,
                                    const std::string& container,
                                    const std::vector<std::string>& argv,
                                    std::string* outputOnError) {
  return runInContainer(stop, client, container, argv, nullptr, outputOnError);
}

Result<std::string> execInContainerToEnd(std::stop_token stop, docker::Client& client,
                                         const std::string& container,
                                         const std::vector<std::string>& argv,
                                         const std::string& pidFile) {
  return runInContainer(stop, client, container, argv, &pidFile, nullptr);
}

Result<> writeSecretFileInContainer(std::stop_token stop, docker::Client& client,
                                    const std::string& container, const std::string& path,
                                    const std::string& content) {
  docker::ExecConfig cfg;
  // The path is the shell's first positional parameter, never shell text; the secret is only
  // ever on standard input. The file is created exclusively (noclobber): a file or link that is
  // already there is never written through.
  cfg.cmd = {"sh", "-ec", "umask 077; set -C; cat > \"$1\"", "sh", path};
  auto run = docker::runExec(client, container, cfg, content, stop);
  if (!run) return base::wrap("running credential file command", std::move(run).error());
  if (run->exit_code != 0) {
    return base::fail("credential file command exited with status " +
                      std::to_string(run->exit_code) + ": " + base::trimSpace(run->err));
  }
  return {};
}

base::Error redactError(const base::Error& err, const std::string& secret) {
  std::string text = err.message();
  if (!secret.empty()) {
    std::string out;
    size_t pos = 0;
    for (;;) {
      auto hit = text.find(secret, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += "[redacted]";
      pos = hit + secret.size();
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return base::Error(std::move(text));
}

namespace {

// Connection settings in libpq's keyword form: 'value' with backslashes and quotes escaped.
std::string conninfoValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string passfileField(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// What psql connects with: settings that name the password file, and that file's line (empty
// when there is no password).
using PsqlConnection = SourceConnection;
using MakeConnection = std::function<Result<PsqlConnection>(const std::string& credentialFile)>;

Result<int> runPsql(const base::Getenv& env, std::stop_token stop, const MakeConnection& make,
                    int inFd, std::ostream& out, std::ostream* err,
                    const Housekeeping& housekeeping) {
  auto client = docker::Client::fromEnvironment(env);
  if (!client) return base::wrap("creating Docker client", std::move(client).error());
  struct Release {
    docker::Client& c;
    ~Release() { c.closeIdleConnections(); }
  } release{*client};

  auto container = quorvanePostgresContainer(stop, *client);
  if (!container) return base::fail(std::move(container).error());

  // The password goes into a private password file in the container, never into psql's
  // argument list, where the engine's exec record and the container's process list show it.
  // psql may reconnect and read the file again at any time, so its directory goes only when
  // psql has ended, whatever the outcome.
  auto op = OperationDir::create(stop, *client, *container, housekeeping);
  if (!op) return base::fail(std::move(op).error());
  const std::string credentialFile = op->file("psql.pgpass");
  auto connection = make(credentialFile);
  if (!connection) return base::fail(std::move(connection).error());
  if (!connection->credentials.empty()) {
    if (auto r = writeSecretFileInContainer(stop, *client, *container, credentialFile,
                                            connection->credentials);
        !r) {
      return base::wrap("preparing database credentials", std::move(r).error());
    }
  }

  // A terminal only for a terminal: piped input must reach psql whole, its last line too, and
  // its output must come back without echo and prompts.
  const bool terminal = base::is_terminal(inFd);
  docker::ExecConfig cfg;
  // One argument that psql reads as connection settings only: a value that starts with "-"
  // cannot become an option.
  cfg.cmd = {"psql", "--dbname=" + connection->connection};
  cfg.tty = terminal;
  docker::ExecOptions options;
  options.input_fd = inFd;
  // The user's terminal goes raw for the session, as psql's own terminal needs it.
  if (terminal) options.local_terminal = inFd;
  // With a terminal, a half-close makes the engine drop psql's remaining output, so the end of
  // the input is passed on as the terminal's end-of-file character instead.
  options.input_end =
      terminal ? docker::InputPump::AtEnd::send_eot : docker::InputPump::AtEnd::close_write;
  auto writer = [](std::ostream& to) {
    return [&to](std::string_view s) {
      to.write(s.data(), static_cast<std::streamsize>(s.size()));
      to.flush();
    };
  };
  options.sinks = docker::OutputSinks{writer(out), writer(err ? *err : out)};
  // psql's exit status is the outcome, even when the output stream broke off at its end.
  options.exit_code_decides = true;
  auto run = docker::runExec(*client, *container, cfg, options, stop);
  if (!run) return base::wrap("running psql session", std::move(run).error());
  return run->exit_code;
}

}  // namespace

Result<int> PSQLSession(const base::Getenv& env, std::stop_token stop, const Login& login, int inFd,
                        std::ostream& out, std::ostream* err, const Housekeeping& housekeeping) {
  if (hasControl(login.user) || hasControl(login.password) || hasControl(login.database)) {
    return base::fail("database login holds control characters");
  }
  auto make = [&](const std::string& credentialFile) -> Result<PsqlConnection> {
    std::string conn =
        "host=localhost port=5432 sslmode=disable user=" + conninfoValue(login.user) +
        " dbname=" + conninfoValue(login.database);
    std::string line;
    if (!login.password.empty()) {
      conn += " passfile=" + conninfoValue(credentialFile);
      line = "localhost:5432:" + passfileField(login.database) + ":" + passfileField(login.user) +
             ":" + passfileField(login.password) + "\n";
    }
    return PsqlConnection{conn, line};
  };
  return runPsql(env, stop, make, inFd, out, err, housekeeping);
}

Result<int> PSQLSession(const base::Getenv& env, std::stop_token stop, const std::string& url,
                        int inFd, std::ostream& out, std::ostream* err,
                        const Housekeeping& housekeeping) {
  auto make = [&](const std::string& credentialFile) -> Result<PsqlConnection> {
    return sourceDumpConnection(url, credentialFile);
  };
  return runPsql(env, stop, make, inFd, out, err, housekeeping);
}

Result<> OpenPSQL(const base::Getenv& env, std::stop_token stop, const std::string& url, int inFd,
                  std::ostream& out) {
  auto code = PSQLSession(env, stop, url, inFd, out, nullptr, {});
  if (!code) return base::fail(std::move(code).error());
  if (*code != 0) return base::fail("psql exited with status " + std::to_string(*code));
  return {};
}

}  // namespace qv::postgres
