/*
 * Lists each project known to the state with its checkout, running state and forks, as JSON or as
 * tab-separated lines. runProjectLs copies the state and releases its lock, groups forks under
 * their source project, and asks the Docker engine once for the set of running Compose projects.
 * Projects are looked up in that set by name and forks by id. When the engine cannot be asked, the
 * running state is shown as unknown (null in JSON) and the command still succeeds.
 */
#include "base/json.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "docker/client.hpp"
#include "dockercompose/status.hpp"
#include "project/fork.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

// The Compose projects with running containers on the shared network; nothing when the engine
// cannot be asked, after a note saying why.
std::optional<std::set<std::string>> runningProjects(Invocation& inv) {
  auto client = docker::Client::fromEnvironment(inv.world.env);
  if (client) {
    auto running = dockercompose::RunningProjects(*client, inv.stop);
    if (running) {
      std::set<std::string> names;
      for (const auto& p : *running) names.insert(p.name);
      return names;
    }
    // The failed query's error is stored in client, so a single path below prints the note for
    // either kind of failure.
    client = base::fail(std::move(running).error());
  }
  inv.term.err << "note: running state unknown: " << client.error().message() << "\n";
  inv.term.err.flush();
  return std::nullopt;
}

std::string runningWord(const std::optional<std::set<std::string>>& running,
                        const std::string& name) {
  // There are three states: unknown when the engine gave no answer, otherwise running or stopped
  // according to membership in the set.
  if (!running) return "unknown";
  return running->count(name) ? "running" : "stopped";
}

base::Json runningJSON(const std::optional<std::set<std::string>>& running,
                       const std::string& name) {
  // JSON null marks an unknown state, which is distinct from false.
  if (!running) return nullptr;
  return running->count(name) > 0;
}

}  // namespace

Result<int> runProjectLs(Invocation& inv) {
  auto locked = readQuorvaneState(inv, inv.stop);
  if (!locked) return base::fail(std::move(locked).error());
  // The state is copied and the lock released, so the lock is not held while the engine is asked.
  const state::State st = locked->state;
  locked->release();

  // A fork's source project is listed even without a project record of its own.
  std::map<std::string, std::vector<const state::Fork*>> forks;
  // operator[] inserts an empty fork list for each project, so projects without forks are still
  // listed.
  for (const auto& [name, project] : st.projects) forks[name];
  for (const auto& [id, fork] : st.forks) forks[fork.source_project].push_back(&fork);
  // With nothing to list the engine is not asked, so no note can be printed.
  const auto running = forks.empty() ? std::optional<std::set<std::string>>(std::set<std::string>{})
                                     : runningProjects(inv);

  if (inv.json()) {
    base::Json list = base::Json::array();
    for (const auto& [name, its] : forks) {
      auto record = st.projects.find(name);
      base::Json j = base::Json::object();
      j["name"] = name;
      // A source project that has no record of its own gets an empty checkout and config_dir.
      j["checkout"] = record == st.projects.end() ? "" : record->second.active_path;
      j["config_dir"] = record == st.projects.end() ? "" : record->second.config_dir;
      j["running"] = runningJSON(running, name);
      j["forks"] = base::Json::array();
      for (const state::Fork* f : its) {
        base::Json fj = base::Json::object();
        fj["id"] = f->id;
        fj["path"] = f->path;
        fj["hostname"] = f->hostname;
        // Forks are matched against the running set by their id.
        fj["running"] = runningJSON(running, f->id);
        fj["worktree_gone"] = project::worktreeGone(*f);
        j["forks"].push_back(std::move(fj));
      }
      list.push_back(std::move(j));
    }
    printJSON(inv, list);
    return 0;
  }

  // The message goes only to a terminal, so piped output stays empty.
  if (forks.empty() && inv.term.out_is_tty) inv.term.out << "No projects.\n";
  for (const auto& [name, its] : forks) {
    auto record = st.projects.find(name);
    const std::string checkout =
        record == st.projects.end() ? "-" : base::shown(record->second.active_path);
    inv.term.out << base::shown(name) << "\t" << checkout << "\t" << runningWord(running, name)
                 << "\n";
    for (const state::Fork* f : its) {
      inv.term.out << "  fork " << base::shown(f->id) << "\t" << base::shown(f->path) << "\t"
                   << runningWord(running, f->id);
      if (project::worktreeGone(*f)) inv.term.out << "\tworktree gone";
      inv.term.out << "\n";
    }
  }
  inv.term.out.flush();
  return 0;
}

}  // namespace qv::cli
