/*
 * Implements qv db snapshot, which replaces the current project's or fork's database with a copy
 * of a source Postgres database. runDBSnapshot first requires --yes, then gets the source URL
 * through sourceURLOf, checks it twice, parses the email columns and finds the target, all before
 * anything is stopped. It then stops the fork or the project and calls ReplaceDatabaseFromURL with
 * the preserved email domains. It reports the anonymized count as text or as a dbSnapshotOutput
 * record. NoEcho hides a URL typed at a terminal only while the read lasts.
 */
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/line_reader.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "cli/project.hpp"
#include "cli/project_compose.hpp"
#include "paths/paths.hpp"
#include "postgres/anonymize.hpp"
#include "postgres/replace.hpp"
#include "project/fork.hpp"
#include "project/fork_lifecycle.hpp"
#include "project/fork_peers.hpp"
#include "project/resolve.hpp"
#include "project/snapshot_target.hpp"

#include <termios.h>

#include <optional>

namespace qv::cli {
namespace {

// The record printed by `qv db snapshot --json`.
struct dbSnapshotOutput {
  std::string database;
  std::string fork;  // left out when empty
  bool restored = true;
  std::vector<std::string> email_columns;  // left out when empty
  std::int64_t anonymized_emails = 0;

  base::Json toJSON() const {
    base::Json j = base::Json::object();
    j["database"] = database;
    if (!fork.empty()) j["fork"] = fork;
    j["restored"] = restored;
    if (!email_columns.empty()) j["email_columns"] = email_columns;
    j["anonymized_emails"] = anonymized_emails;
    return j;
  }
};

// Columns in the public schema are named table.column and all others schema.table.column. For
// example, {public, users, email} gives users.email and {crm, users, email} gives crm.users.email.
std::vector<std::string> emailColumnNames(const std::vector<postgres::EmailColumn>& columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) {
    names.push_back(c.Schema == "public" ? c.Table + "." + c.Column
                                         : c.Schema + "." + c.Table + "." + c.Column);
  }
  return names;
}

// Standard input's echo switched off while a secret is typed at a terminal, and back on after.
class NoEcho {
 public:
  // If the current settings can't be read or the quiet ones can't be set, on_ stays false and the
  // destructor leaves the terminal untouched.
  explicit NoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    on_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~NoEcho() {
    if (on_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // Copying is deleted so that only one object ever restores the saved settings.
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool on_ = false;
};

// The source URL, which may carry a password: the argument, or with "-" the first line of
// standard input (read without echo at a terminal), or without an argument QV_SNAPSHOT_URL. The
// last two keep it out of the process list.
Result<std::string> sourceURLOf(Invocation& inv) {
  if (!inv.args.empty() && inv.args[0] != "-") return inv.args[0];
  if (inv.args.empty()) {
    auto url = inv.world.env("QV_SNAPSHOT_URL");
    if (!url || url->empty()) {
      return base::fail(
          "no source database URL — give it as the argument, as - to read it from standard "
          "input, or in QV_SNAPSHOT_URL");
    }
    return *url;
  }
  // quiet is optional so that echo is switched off only for a terminal. It is reset explicitly
  // right after the read, so echo is back on before the newline is written.
  std::optional<NoEcho> quiet;
  if (inv.term.in_is_tty) {
    inv.term.err << "Source database URL: ";
    inv.term.err.flush();
    quiet.emplace(inv.term.in_fd);
  }
  base::LineReader reader(inv.term.in_fd, inv.stop);
  std::string partial;
  auto line = reader.read_line(&partial);
  if (quiet) {
    quiet.reset();
    inv.term.err << "\n";
    inv.term.err.flush();
  }
  // A last line with no trailing newline ends in EOF. Its text, left in partial, is then used as
  // the URL instead of failing; for example, input piped from printf without a newline.
  if (!line && line.error().is(base::Errc::eof) && !partial.empty()) line = partial;
  if (!line) return base::wrap("reading source database URL", std::move(line).error());
  std::string url = std::move(*line);
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  // Trailing CR and LF have already been stripped, so a blank line counts as no URL.
  if (url.empty()) return base::fail("no source database URL on standard input");
  return url;
}

}  // namespace

// qv db snapshot <url>: replaces the current project's (or fork's) database with a snapshot of
// the database at the URL, with the project stopped, and keeps it stopped.
Result<int> runDBSnapshot(Invocation& inv) {
  // The --yes check comes before the URL is read, so a refused run never prompts.
  if (!inv.flagBool("yes")) {
    return base::fail(
        "database snapshot replaces all data in the current project database — rerun with "
        "--yes");
  }
  auto source = sourceURLOf(inv);
  if (!source) return base::fail(std::move(source).error());
  const std::string& url = *source;
  // Both URL checks run before the project is stopped, so a rejected URL leaves it running.
  if (auto r = project::validatePostgresURL(url); !r) {
    return base::wrap("invalid source database URL", std::move(r).error());
  }
  if (auto r = postgres::checkSourceURL(url); !r) {
    return base::wrap("invalid source database URL", std::move(r).error());
  }
  auto columns = postgres::parseEmailColumns(inv.flagList("email-column"));
  if (!columns) return base::fail(std::move(columns).error());
  auto cfg = loadQuorvaneConfig(inv);
  if (!cfg) return base::fail(std::move(cfg).error());
  auto target = project::currentProjectDatabase(inv.world.env);
  if (!target) return base::fail(std::move(target).error());

  // A non-empty forkID means the target is a fork, which is stopped through its peers; otherwise
  // the whole project is brought down.
  if (!target->forkID.empty()) {
    project::RealForkPeers fork(inv.stop, {eventProcessor(inv)}, inv.world, inv.term.err);
    if (auto r = project::forkDown(fork.peers, target->forkID); !r) {
      return base::wrap("stopping fork before database replacement", std::move(r).error());
    }
  } else if (auto r = downProject(inv, ""); !r) {
    return base::wrap("stopping project before database replacement", std::move(r).error());
  }

  // count is the number of email values anonymized, and it is reported in both output forms.
  auto count = postgres::ReplaceDatabaseFromURL(
      inv.stop, inv.world.env, url, target->record.name, target->record.user,
      target->record.password, *columns, cfg->preserved(), databaseHousekeeping(inv));
  if (!count) return base::fail(std::move(count).error());

  if (inv.json()) {
    // restored is always true here, because every failure has already returned above.
    printJSON(inv, dbSnapshotOutput{target->record.name, target->forkID, true,
                                    emailColumnNames(*columns), *count}
                       .toJSON());
    return 0;
  }
  inv.term.out << "Loaded source snapshot into database " << base::quote(target->record.name)
               << ".\n";
  // The anonymization line is printed only when email columns were given.
  if (!columns->empty()) {
    inv.term.out << "Anonymized " << *count << " email value(s) across " << columns->size()
                 << " column(s).\n";
  }
  inv.term.out.flush();
  return 0;
}

}  // namespace qv::cli
