#include "cli/common.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "paths/paths.hpp"

namespace qv::cli {

Result<> checkInstalled() {
  auto path = paths::Compose();
  if (!path) return base::fail(std::move(path).error());
  auto found = base::exists(*path);
  // Only a file that surely does not exist fails the check.
  if (found && !*found) return base::fail("qv not installed — run 'qv install' first");
  return {};
}

Result<std::string> ask(base::LineReader& reader, base::Terminal& term,
                        const std::string& question) {
  term.out << question;
  term.out.flush();
  std::string partial;
  auto line = reader.read_line(&partial);
  if (!line) {
    if (partial.empty()) return base::fail(std::move(line).error());
    return base::trimSpace(partial);
  }
  return base::trimSpace(*line);
}

Result<bool> askYesNo(base::LineReader& reader, base::Terminal& term, const std::string& question) {
  auto answer = ask(reader, term, question);
  if (!answer) return base::fail(std::move(answer).error());
  std::string a = base::toLower(*answer);
  if (a.empty() || a == "n" || a == "no") return false;
  if (a == "y" || a == "yes") return true;
  return base::fail("please answer yes or no");
}

Result<bool> confirmTypedYes(Invocation& inv, const std::string& warning,
                             const std::string& prompt) {
  inv.term.err << warning << "\n" << prompt;
  inv.term.err.flush();
  base::LineReader reader(inv.term.in_fd, inv.stop);
  auto line = reader.read_line();
  if (!line) {
    // Ctrl-C at the prompt: end the prompt's line before the error.
    if (line.error().is(base::Errc::cancelled)) inv.term.err << "\n";
    return base::wrap("reading confirmation", std::move(line).error());
  }
  if (base::trimSpace(*line) != "yes") {
    inv.term.err << "Aborted.\n";
    inv.term.err.flush();
    return false;
  }
  return true;
}

void printJSON(Invocation& inv, const base::Json& doc) {
  inv.term.out << base::encode_json(doc, 4) << "\n";
  inv.term.out.flush();
}

Result<config::Config> loadQuorvaneConfig() {
  auto path = paths::Config();
  if (!path) return base::wrap("resolving config path", std::move(path).error());
  return config::Load(*path);
}

Result<state::Manager> quorvaneStateManager() {
  auto path = paths::State();
  if (!path) return base::wrap("resolving state path", std::move(path).error());
  auto lock = paths::StateLock();
  if (!lock) return base::wrap("resolving state lock path", std::move(lock).error());
  return state::Manager{*path, *lock};
}

Result<state::Locked> readQuorvaneState(std::stop_token stop) {
  auto path = paths::State();
  if (!path) return base::fail(std::move(path).error());
  auto lock = paths::StateLock();
  if (!lock) return base::fail(std::move(lock).error());
  return state::Manager{*path, *lock}.Read(std::move(stop));
}

Result<> writeQuorvaneState(const state::State& s) {
  auto path = paths::State();
  if (!path) return base::fail(std::move(path).error());
  return state::Manager{*path, ""}.Write(s);
}

postgres::Housekeeping databaseHousekeeping(Invocation& inv) {
  postgres::Housekeeping h;
  if (auto dir = paths::subdir("backups")) h.backupDir = *dir;
  h.note = [&inv](const std::string& note) {
    inv.term.err << "Note: " << note << "\n";
    inv.term.err.flush();
  };
  return h;
}

}  // namespace qv::cli
