// The fork commands: isolated environments for git worktrees of a project, each with its own
// database, env file, host and Compose project.
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "project/fork_lifecycle.hpp"
#include "project/fork_peers.hpp"
#include "project/resolve.hpp"

#include <memory>

namespace qv::cli {
namespace {

// The fork group's --path names the worktree; the project-wide path setting is not consulted.
Result<project::projectIdentity> resolveForkIdentity(const Invocation& inv) {
  return project::resolveProjectIdentity(inv.flagString("path"));
}

base::Json forkJSON(const state::Fork& f) {
  base::Json j = base::Json::object();
  j["id"] = f.id;
  j["source_project"] = f.source_project;
  j["path"] = f.path;
  j["database"] = f.database;
  j["config_dir"] = f.config_dir;
  j["hostname"] = f.hostname;
  j["created_at"] = base::format_rfc3339_nano(f.created_at);
  j["synced_at"] = base::format_rfc3339_nano(f.synced_at);
  return j;
}

// The fork record as JSON with --json, else "Created fork %q: https://%s".
void printFork(Invocation& inv, const state::Fork& fork) {
  if (inv.json()) {
    printJSON(inv, forkJSON(fork));
    return;
  }
  inv.term.out << "Created fork " << base::quote(fork.id) << ": https://"
               << base::shown(fork.hostname) << "\n";
  inv.term.out.flush();
}

std::unique_ptr<project::RealForkPeers> forkPeers(Invocation& inv) {
  return std::make_unique<project::RealForkPeers>(
      inv.stop, std::vector<dockercompose::Option>{eventProcessor(inv)}, base::processEnvironment(),
      inv.term.err);
}

}  // namespace

Result<int> runProjectForkCreate(Invocation& inv) {
  auto identity = resolveForkIdentity(inv);
  if (!identity) return base::fail(std::move(identity).error());
  auto peers = forkPeers(inv);
  auto fork = project::createFork(peers->peers, *identity, inv.args.at(0));
  if (!fork) return base::fail(std::move(fork).error());
  printFork(inv, *fork);
  return 0;
}

Result<int> runProjectForkSync(Invocation& inv) {
  if (!inv.flagBool("yes")) {
    return base::fail("fork sync replaces all data in the fork database — rerun with --yes");
  }
  auto peers = forkPeers(inv);
  auto fork = project::syncFork(peers->peers, inv.args.at(0));
  if (!fork) return base::fail(std::move(fork).error());
  printFork(inv, *fork);
  return 0;
}

Result<int> runProjectForkUp(Invocation& inv) {
  auto peers = forkPeers(inv);
  if (auto r = project::forkUp(peers->peers, inv.args.at(0)); !r) {
    return base::fail(std::move(r).error());
  }
  return 0;
}

Result<int> runProjectForkDown(Invocation& inv) {
  auto peers = forkPeers(inv);
  if (auto r = project::forkDown(peers->peers, inv.args.at(0)); !r) {
    return base::fail(std::move(r).error());
  }
  return 0;
}

Result<int> runProjectForkRm(Invocation& inv) {
  const std::string& id = inv.args.at(0);
  if (!inv.flagBool("yes")) {
    return base::fail("fork rm deletes the fork database and generated config — rerun with --yes");
  }
  auto peers = forkPeers(inv);
  if (auto r = project::removeFork(peers->peers, id, inv.flagBool("force")); !r) {
    return base::fail(std::move(r).error());
  }
  inv.term.out << "Removed fork " << base::quote(id) << ".\n";
  inv.term.out.flush();
  return 0;
}

Result<int> runProjectForkLs(Invocation& inv) {
  auto locked = readQuorvaneState();
  if (!locked) return base::fail(std::move(locked).error());
  if (inv.json()) {
    base::Json list = base::Json::array();
    for (const auto& [id, fork] : locked->state.forks) list.push_back(forkJSON(fork));
    printJSON(inv, list);
    return 0;
  }
  for (const auto& [id, fork] : locked->state.forks) {
    inv.term.out << base::shown(fork.id) << "\t" << base::shown(fork.database) << "\t"
                 << base::shown(fork.path) << "\n";
  }
  inv.term.out.flush();
  return 0;
}

}  // namespace qv::cli
