// The fork commands: isolated environments for git worktrees of a project, each with its own
// database, env file, host and Compose project.
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "project/fork.hpp"
#include "project/fork_lifecycle.hpp"
#include "project/fork_peers.hpp"
#include "project/resolve.hpp"

#include <memory>

namespace qv::cli {
namespace {

// The fork group's --path names the worktree; the project-wide path setting is not consulted.
Result<project::projectIdentity> resolveForkIdentity(const Invocation& inv) {
  // Only --path is read, and an empty value is passed unchanged to resolveProjectIdentity.
  return project::resolveProjectIdentity(inv.flagString("path"));
}

// Both timestamps are written as RFC 3339 with nanoseconds, and create, sync, ls and prune all use
// this object, so their JSON has the same fields.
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

// The fork record as JSON with --json, else "Created fork <quoted>: https://%s".
void printFork(Invocation& inv, const state::Fork& fork) {
  if (inv.json()) {
    printJSON(inv, forkJSON(fork));
    return;
  }
  inv.term.out << "Created fork " << base::quote(fork.id) << ": https://"
               << base::shown(fork.hostname) << "\n";
  inv.term.out.flush();
}

// The fork a command acts on: the id given, else the one fork recorded for the worktree that
// the working directory (or --path) is in, found as create found it.
Result<std::string> targetFork(const Invocation& inv) {
  const std::string& path = inv.flagString("path");
  // A positional id takes precedence over lookup, and giving both an id and --path is an error, so
  // neither is silently dropped.
  if (!inv.args.empty()) {
    if (!path.empty()) return base::fail("give a fork id or --path, not both");
    return inv.args.front();
  }
  // With no id, the worktree comes from --path or its empty default, and a failure is wrapped so
  // the message begins with "no fork id given".
  auto identity = project::resolveProjectIdentity(path);
  if (!identity) return base::wrap("no fork id given", std::move(identity).error());
  // The state is read only to list the worktree's forks, and the lock object goes out of scope
  // when this function returns.
  auto locked = readQuorvaneState(inv);
  if (!locked) return base::fail(std::move(locked).error());
  auto ids = project::forksOfWorktree(locked->state, identity->Path);
  if (ids.empty()) {
    return base::fail("no fork is recorded for " + base::shown(identity->Path) +
                      " — give a fork id ('qv project fork ls' lists them)");
  }
  // Two or more matches are joined with commas, so forks a and b give "a, b", and the user must
  // pick one by id.
  if (ids.size() > 1) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ", ") + base::shown(id);
    return base::fail("several forks are recorded for " + base::shown(identity->Path) + ": " +
                      list + " — give one of their ids");
  }
  return ids.front();
}

void printRemoved(Invocation& inv, const std::string& id) {
  inv.term.out << "Removed fork " << base::quote(id) << ".\n";
  inv.term.out.flush();
}

// Every fork command builds its peers the same way, with the event processor for Compose progress
// and standard error for notes.
std::unique_ptr<project::RealForkPeers> forkPeers(Invocation& inv) {
  return std::make_unique<project::RealForkPeers>(
      inv.stop, std::vector<dockercompose::Option>{eventProcessor(inv)}, inv.world, inv.term.err);
}

}  // namespace

Result<int> runProjectForkCreate(Invocation& inv) {
  auto identity = resolveForkIdentity(inv);
  if (!identity) return base::fail(std::move(identity).error());
  auto peers = forkPeers(inv);
  // The first argument is handed to createFork together with the resolved worktree identity, and
  // --fast sets the copy options.
  auto fork = project::createFork(peers->peers, *identity, inv.args.at(0),
                                  project::ForkCopyOptions{inv.flagBool("fast")});
  if (!fork) return base::fail(std::move(fork).error());
  printFork(inv, *fork);
  return 0;
}

Result<int> runProjectForkSync(Invocation& inv) {
  // --yes is checked before the fork is resolved, so a missing confirmation fails without reading
  // any state.
  if (!inv.flagBool("yes")) {
    return base::fail("fork sync replaces all data in the fork database — rerun with --yes");
  }
  auto id = targetFork(inv);
  if (!id) return base::fail(std::move(id).error());
  auto peers = forkPeers(inv);
  auto fork = project::syncFork(peers->peers, *id, project::ForkCopyOptions{inv.flagBool("fast")});
  if (!fork) return base::fail(std::move(fork).error());
  printFork(inv, *fork);
  return 0;
}

Result<int> runProjectForkUp(Invocation& inv) {
  auto id = targetFork(inv);
  if (!id) return base::fail(std::move(id).error());
  auto peers = forkPeers(inv);
  if (auto r = project::forkUp(peers->peers, *id); !r) {
    return base::fail(std::move(r).error());
  }
  return 0;
}

Result<int> runProjectForkDown(Invocation& inv) {
  auto id = targetFork(inv);
  if (!id) return base::fail(std::move(id).error());
  auto peers = forkPeers(inv);
  if (auto r = project::forkDown(peers->peers, *id); !r) {
    return base::fail(std::move(r).error());
  }
  return 0;
}

Result<int> runProjectForkRm(Invocation& inv) {
  if (!inv.flagBool("yes")) {
    return base::fail("fork rm deletes the fork database and generated config — rerun with --yes");
  }
  auto id = targetFork(inv);
  if (!id) return base::fail(std::move(id).error());
  auto peers = forkPeers(inv);
  // --force comes from the flag here, while prune always passes true.
  if (auto r = project::removeFork(peers->peers, *id, inv.flagBool("force")); !r) {
    return base::fail(std::move(r).error());
  }
  printRemoved(inv, *id);
  return 0;
}

// Forks print in the state map's key order as tab-separated lines of id, database and path, and
// --json prints an empty state as [].
Result<int> runProjectForkLs(Invocation& inv) {
  auto locked = readQuorvaneState(inv);
  if (!locked) return base::fail(std::move(locked).error());
  if (inv.json()) {
    base::Json list = base::Json::array();
    for (const auto& [id, fork] : locked->state.forks) list.push_back(forkJSON(fork));
    printJSON(inv, list);
    return 0;
  }
  // Scripts read nothing from an empty list; a person is told so.
  if (locked->state.forks.empty() && inv.term.out_is_tty) inv.term.out << "No forks.\n";
  for (const auto& [id, fork] : locked->state.forks) {
    inv.term.out << base::shown(fork.id) << "\t" << base::shown(fork.database) << "\t"
                 << base::shown(fork.path) << "\n";
  }
  inv.term.out.flush();
  return 0;
}

Result<int> runProjectForkPrune(Invocation& inv) {
  // The lock object is destroyed at the end of this block, before the listing, the prompt and the
  // removals.
  std::vector<state::Fork> gone;
  {
    auto locked = readQuorvaneState(inv);
    if (!locked) return base::fail(std::move(locked).error());
    gone = project::goneForks(locked->state);
  }
  if (gone.empty()) {
    if (inv.json()) {
      printJSON(inv, base::Json::array());
    } else {
      inv.term.out << "No forks whose worktree is gone.\n";
      inv.term.out.flush();
    }
    return 0;
  }
  if (!inv.json()) {
    inv.term.out << "Forks whose worktree is gone:\n";
    for (const auto& f : gone) {
      inv.term.out << "  " << base::shown(f.id) << "\t" << base::shown(f.path) << "\n";
    }
    inv.term.out.flush();
  }
  // Without --yes the user must type the confirmation, and a refusal returns 0 with nothing
  // removed. For example, three gone forks give "This stops 3 fork(s)…".
  if (!inv.flagBool("yes")) {
    auto go =
        confirmTypedYes(inv,
                        "This stops " + std::to_string(gone.size()) +
                            " fork(s) and deletes their databases, roles and generated config.",
                        kContinuePrompt);
    if (!go) return base::fail(std::move(go).error());
    if (!*go) return 0;
  }

  auto peers = forkPeers(inv);
  // One fork's failure does not keep the others: each is complete on its own, and a rerun
  // takes up what is left.
  base::Json removed = base::Json::array();
  // failed counts the removals that returned an error; each one is reported on standard error and
  // the loop moves on to the next fork.
  size_t failed = 0;
  for (const auto& f : gone) {
    if (auto r = project::removeFork(peers->peers, f.id, true); !r) {
      ++failed;
      inv.term.err << "removing fork " << base::quote(f.id) << ": " << r.error().message() << "\n";
      inv.term.err.flush();
      continue;
    }
    // Under --json the successful removals are collected and printed as one array after the loop,
    // so the output stays a single document even when some removals fail.
    if (inv.json()) {
      removed.push_back(forkJSON(f));
    } else {
      printRemoved(inv, f.id);
    }
  }
  if (inv.json()) printJSON(inv, removed);
  // A partial failure still returns an error after the output is printed, for example "1 of 3
  // forks could not be removed", so the exit status shows it.
  if (failed) {
    return base::fail(std::to_string(failed) + " of " + std::to_string(gone.size()) +
                      " forks could not be removed");
  }
  return 0;
}

}  // namespace qv::cli
