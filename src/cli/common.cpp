#include "cli/common.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/temp_dir.hpp"
#include "paths/paths.hpp"
#include "project/home.hpp"

namespace qv::cli {

namespace {

constexpr const char* kConfirmHint = "standard input is not a terminal; pass --yes";
constexpr const char* kInitHint = "standard input is not a terminal; pass --non-interactive";

// Why a question got no answer: input that is no terminal and has nothing more to say (a script,
// an agent, /dev/null) is told the flag that goes without the question; anything else stays.
base::Error unanswered(const base::Terminal& term, base::Error err, const char* hint) {
  if (!term.in_is_tty && err.is(base::Errc::eof)) return base::Error(hint);
  return err;
}

}  // namespace

Result<> checkInstalled(const Invocation& inv) {
  return project::checkInstalled(inv.world.env);
}

Result<std::string> ask(base::LineReader& reader, base::Terminal& term,
                        const std::string& question) {
  term.out << question;
  term.out.flush();
  std::string partial;
  auto line = reader.read_line(&partial);
  if (!line) {
    if (partial.empty()) return base::fail(unanswered(term, std::move(line).error(), kInitHint));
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
    const bool noTerminal = !inv.term.in_is_tty && line.error().is(base::Errc::eof);
    // Ctrl-C at the prompt, or no terminal to answer it: end the prompt's line before the error.
    if (noTerminal || line.error().is(base::Errc::cancelled)) inv.term.err << "\n";
    if (noTerminal) return base::fail(kConfirmHint);
    return base::wrap("reading confirmation", std::move(line).error());
  }
  if (base::trimSpace(*line) != "yes") {
    inv.term.err << "Aborted.\n";
    inv.term.err.flush();
    return false;
  }
  return true;
}

project::ConfirmRemoval confirmRemoval(Invocation& inv) {
  if (inv.flagBool("yes")) return nullptr;
  return
      [&inv](const std::string& warning) { return confirmTypedYes(inv, warning, kContinuePrompt); };
}

void printJSON(Invocation& inv, const base::Json& doc) {
  inv.term.out << base::encode_json(doc, 4) << "\n";
  inv.term.out.flush();
}

Result<> downProjectByName(dockercompose::Service& service, const std::string& name,
                           std::stop_token stop) {
  // A directory with no Compose file in it, so that the engine loads no model that would make
  // the containers of other services orphans it leaves running.
  auto dir = base::TempDir::make("qv-compose-");
  if (!dir) return base::wrap("creating a directory for the engine", std::move(dir).error());
  dockercompose::Project named;
  named.name = name;
  named.working_dir = dir->path();
  return service.DownWithoutVolumes(stop, named);
}

Result<config::Config> loadQuorvaneConfig(const Invocation& inv) {
  return project::homeConfig(inv.world.env);
}

Result<state::Manager> quorvaneStateManager(const Invocation& inv) {
  return project::homeStateManager(inv.world.env);
}

Result<state::Locked> readQuorvaneState(const Invocation& inv, std::stop_token stop) {
  auto manager = quorvaneStateManager(inv);
  if (!manager) return base::fail(std::move(manager).error());
  return manager->Read(std::move(stop));
}

postgres::Housekeeping databaseHousekeeping(Invocation& inv) {
  postgres::Housekeeping h;
  if (auto dir = paths::subdir(inv.world.env, "backups")) h.backupDir = *dir;
  h.note = [&inv](const std::string& note) {
    inv.term.err << "Note: " << note << "\n";
    inv.term.err.flush();
  };
  return h;
}

}  // namespace qv::cli
