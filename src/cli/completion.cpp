#include "cli/completion.hpp"

#include "cli/common.hpp"
#include "project/resolve.hpp"
#include "project/stack.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qv::cli {
namespace {

// How long completion lets the Compose engine read a project that is not in the model cache.
constexpr auto kEngineLimit = std::chrono::seconds(3);

}  // namespace

std::vector<Candidate> completeProjectServices(const CompletionLine& line) {
  if (!line.args.empty()) return {};
  auto path = line.flags.find("path");
  auto config = project::resolveProjectConfig(path == line.flags.end() ? "" : path->second);
  if (!config) return {};

  std::stop_source stop;
  std::jthread limit([&stop](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, done, kEngineLimit, [] { return false; });
    if (!done.stop_requested()) stop.request_stop();
  });
  // The engine's warnings about the project are for the commands that run it, not for a Tab.
  dockercompose::Option quiet = [](dockercompose::Settings& s) { s.diagnostics = nullptr; };
  auto loaded =
      project::loadProjectStack(stop.get_token(), project::projectStack(*config), {quiet});
  if (!loaded) return {};
  std::vector<Candidate> out;
  for (const auto& [name, service] : loaded->project.services) out.push_back({name, service.image});
  return out;
}

std::vector<Candidate> completeForkIDs(const CompletionLine& line) {
  if (!line.args.empty()) return {};
  auto manager = quorvaneStateManager();
  if (!manager) return {};
  auto st = manager->readUnlocked();
  if (!st) return {};
  std::vector<Candidate> out;
  for (const auto& [id, fork] : st->forks) {
    out.push_back({id, "fork of " + fork.source_project + " in " + fork.path});
  }
  return out;
}

}  // namespace qv::cli
