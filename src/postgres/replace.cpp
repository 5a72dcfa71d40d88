#include "postgres/replace.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "docker/client.hpp"
#include "docker/exec.hpp"
#include "postgres/admin.hpp"
#include "postgres/container.hpp"
#include "postgres/operation.hpp"
#include "postgres/url.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::postgres {
namespace {

// pg_dump's archive goes straight into pg_restore. Each tool runs as a database's own role,
// never as the administrator: the copy holds the project's own functions, and a CHECK
// constraint's function runs while pg_restore loads the rows; as the administrator (even behind
// SET ROLE, which such a function can RESET) it would run with every right. pg_dump reads as the
// source's role, pg_restore writes as the target's and ignores the owners that the archive
// records, so every copied object belongs to the target's role and it can use all of it.
// The names arrive as positional parameters, never as script text: $1 and $2 are the source and
// target as connection strings (databaseConninfo), $3 and $4 their roles. The archive only
// passes through a pipe, so it is not compressed: that would cost more time than it saves.
constexpr const char* kCloneScript =
    "pg_dump --username=\"$3\" --format=custom --compress=0 --no-owner --no-privileges "
    "--dbname=\"$1\" | "
    "pg_restore --username=\"$4\" --no-owner --no-privileges --dbname=\"$2\"";

constexpr auto kRollbackLimit = std::chrono::seconds(300);

// A stop token that fires after a fixed time and answers to nothing else.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : timer_([this, limit](std::stop_token done) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, done, limit, [] { return false; });
          if (!done.stop_requested()) source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread timer_;  // last: stopped and joined first on destruction
};

// Releases the engine client's idle connections when the operation returns.
struct ClientRelease {
  docker::Client& client;
  ~ClientRelease() { client.closeIdleConnections(); }
};

}  // namespace

std::string keptSnapshotNote(const std::string& container, const std::string& snapshot,
                             const std::string& database) {
  return "the former database is kept in the database container at " + snapshot +
         "; restore it with: " + restoreCommand(container, database, snapshot, false);
}

std::string savedSnapshotNote(const std::string& container, const std::string& saved,
                              const std::string& database) {
  return "the former database is saved at " + saved +
         "; restore it with: " + restoreCommand(container, database, saved, true);
}

Result<> CloneDatabase(const base::Getenv& env, std::stop_token stop, const std::string& source,
                       const std::string& target) {
  auto client = docker::Client::fromEnvironment(env);
  if (!client) return base::wrap("creating Docker client", std::move(client).error());
  ClientRelease release{*client};
  auto container = quorvanePostgresContainer(stop, *client);
  if (!container) return base::fail(std::move(container).error());
  // A clone writes no file, but it is a command that uses the container: the leftovers of
  // killed ones go (a former database stays for a command that can save it).
  sweepOperationDirs(stop, *client, *container, {});

  docker::ExecConfig cfg;
  cfg.cmd = {"sh",   "-ec", kCloneScript, "sh", databaseConninfo(source), databaseConninfo(target),
             source, target};
  std::string output;
  auto append = [&](std::string_view s) { output.append(s); };
  docker::ExecOptions options;
  options.sinks = docker::OutputSinks{append, append};
  // An output stream that broke off early with a zero exit still leaves the copy complete.
  options.exit_code_decides = true;
  auto run = docker::runExec(*client, *container, cfg, options, stop);
  if (!run) return base::wrap("running database clone command", std::move(run).error());
  if (run->exit_code != 0) {
    return base::fail("cloning database " + source + ": " + base::trimSpace(output));
  }
  return {};
}

Result<std::int64_t> ReplaceDatabaseFromURL(
    std::stop_token stop, const base::Getenv& env, const std::string& sourceURL,
    const std::string& targetDatabase, const std::string& targetUser,
    const std::string& targetPassword, const std::vector<EmailColumn>& emailColumns,
    const std::vector<std::string>& preservedDomains, const Housekeeping& housekeeping) {
  if (targetDatabase.empty() || targetUser.empty()) {
    return base::fail("target database name and user are required");
  }
  if (targetDatabase != targetUser) {
    return base::fail("target database " + base::quote(targetDatabase) + " has user " +
                      base::quote(targetUser) +
                      "; Quorvane can only replace databases with matching names and users");
  }
  auto client = docker::Client::fromEnvironment(env);
  if (!client) return base::wrap("creating Docker client", std::move(client).error());
  ClientRelease release{*client};
  auto container = quorvanePostgresContainer(stop, *client);
  if (!container) return base::fail(std::move(container).error());

  // Every file of the replacement lives in a private directory of its own, removed whatever the
  // outcome (rollback included) under a token that nothing cancels; a failed rollback first
  // saves the target's snapshot, the only copy of the former data.
  auto op = OperationDir::create(stop, *client, *container, housekeeping);
  if (!op) return base::fail(std::move(op).error());
  const std::string sourceSnapshot = op->file("source.dump");
  const std::string targetSnapshot = op->targetSnapshot();
  const std::string credentialFile = op->file("source.pgpass");
  const std::string pidFile = op->pidFile();

  auto source = sourceDumpConnection(sourceURL, credentialFile);
  if (!source) {
    return base::wrap("preparing source database connection", std::move(source).error());
  }
  if (!source->credentials.empty()) {
    if (auto r = writeSecretFileInContainer(stop, *client, *container, credentialFile,
                                            source->credentials);
        !r) {
      return base::wrap("preparing source database credentials", std::move(r).error());
    }
  }

  // Each tool runs to its end or is ended: after an interrupt nothing writes on behind us.
  if (auto r = execInContainerToEnd(stop, *client, *container,
                                    dumpCommand({"--no-owner", "--no-privileges", "--file",
                                                 sourceSnapshot, "--dbname=" + source->connection}),
                                    pidFile);
      !r) {
    return base::wrap("snapshotting source database", redactError(r.error(), sourceURL));
  }
  if (auto r =
          execInContainerToEnd(stop, *client, *container,
                               dumpCommand({"--file", targetSnapshot, "--username=" + targetUser,
                                            "--dbname=" + databaseConninfo(targetDatabase)}),
                               pidFile);
      !r) {
    return base::wrap("snapshotting current project database", std::move(r).error());
  }

  auto admin = ConnectAdmin(stop, env);
  if (!admin) return base::fail(std::move(admin).error());
  if (auto r = op->replacing(stop, targetDatabase); !r) return base::fail(std::move(r).error());

  // A dump restored into the target as the target's own role, so that nothing in it runs with
  // more rights than its owner: the administrator only recreates the empty database.
  auto restoreAsTarget = [&](std::stop_token token, const std::string& dump) {
    return execInContainerToEnd(
        token, *client, *container,
        {"pg_restore", "--exit-on-error", "--no-owner", "--no-privileges",
         "--username=" + targetUser, "--dbname=" + databaseConninfo(targetDatabase), dump},
        pidFile);
  };
  // Puts the target's contents back from its own snapshot, even when the caller was cancelled.
  auto rollback = [&]() -> Result<> {
    Deadline limit(kRollbackLimit);
    auto token = limit.token();
    auto conn = ConnectAdmin(token, env);
    if (!conn) return base::fail(std::move(conn).error());
    if (auto r = RecreateDatabase(token, *conn, targetDatabase, targetUser); !r) return r;
    if (auto r = restoreAsTarget(token, targetSnapshot); !r) {
      return base::fail(std::move(r).error());
    }
    return {};
  };
  auto failStage = [&](const std::string& stage, const base::Error& err) {
    auto back = rollback();
    if (back) {
      op->replaced();
      return base::fail(base::Error(
          stage + ": " + err.message() + " (the original database was restored)", err.code()));
    }
    // The snapshot is now the only copy of the former data: it goes to the home, out of the
    // container whose /tmp a recreation loses, and the message says where it is and how to
    // bring it back. Where it cannot be saved it stays in the container.
    const std::string both =
        stage + ": " + err.message() +
        "; restoring original database also failed: " + back.error().message() + "; ";
    if (!housekeeping.backupDir.empty()) {
      Deadline limit(kRollbackLimit);
      auto saved = saveFormerDatabase(limit.token(), *client, *container, targetSnapshot,
                                      targetDatabase, housekeeping.backupDir);
      if (saved) return base::fail(both + savedSnapshotNote(*container, *saved, targetDatabase));
    }
    op->keepFormer();
    return base::fail(both + keptSnapshotNote(*container, targetSnapshot, targetDatabase));
  };

  if (auto r = RecreateDatabase(stop, *admin, targetDatabase, targetUser); !r) {
    return failStage("preparing target database", r.error());
  }
  if (auto r = restoreAsTarget(stop, sourceSnapshot); !r) {
    return failStage("restoring source snapshot", r.error());
  }
  auto count = AnonymizeEmailColumns(stop, env, targetDatabase, targetUser, targetPassword,
                                     emailColumns, preservedDomains);
  if (!count) return failStage("anonymizing email columns", count.error());
  op->replaced();
  admin->close();
  return *count;
}

}  // namespace qv::postgres
