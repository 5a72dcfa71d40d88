/*
 * Runs the Compose engine: it finds a Compose v2 command once per process, loads projects from the
 * engine's config output or from a model cache, and runs up, down, build, rebuild and logs.
 * Service::engine probes lazily and publishes what it finds in a global guarded by engineMutex,
 * and each handle copies that with the current process environment. Progress commands go through
 * runWithProgress, which feeds output lines to a ProgressReader and turns a failed exit into an
 * error built from the engine's own error text. Messages go to the progress processor when one is
 * set, and otherwise to the diagnostics stream.
 */
#include "dockercompose/service.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/process_stream.hpp"
#include "config/secrets.hpp"
#include "dockercompose/engine.hpp"
#include "dockercompose/model_cache.hpp"
#include "dockercompose/progress_reader.hpp"
#include "paths/paths.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>

namespace qv::dockercompose {

using base::fail;
using base::wrap;

namespace {

// Holds back the engine's latest diagnostic line: when the run fails, that line is the error
// (the engine prints its error last), so it must not be shown twice.
class Diagnostics {
 public:
  explicit Diagnostics(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}
  // Whitespace-only lines are dropped. Each new line releases the one held before it, so only the
  // latest line is ever unseen.
  void line(std::string_view l) {
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) return;
    if (held_) emit_(*held_);
    held_ = std::string(l);
  }
  // Called after a successful run: the held line was ordinary output after all.
  void flush() {
    if (held_) emit_(*held_);
    held_.reset();
  }
  // Called on failure: the held line becomes the error text and is not emitted. The result is
  // empty when no line came.
  std::string takeLast() {
    std::string last = held_.value_or("");
    held_.reset();
    return last;
  }

 private:
  std::function<void(std::string_view)> emit_;
  std::optional<std::string> held_;
};

// The engine is looked for once per run: every handle of the process shares what was found.
std::mutex engineMutex;
// Set by the first handle that finds or adopts an engine; later handles copy it while holding
// engineMutex.
std::shared_ptr<ComposeEngine> foundEngine;

// A handle runs the engine with the environment of the time it was made, not that of the first
// handle of the process.
std::shared_ptr<ComposeEngine> withCurrentEnvironment(const ComposeEngine& found) {
  // The copy keeps the found command and version but sets env from the environment the process has
  // now.
  auto engine = std::make_shared<ComposeEngine>(found);
  engine->env = composeEnvironment(base::current_environment());
  return engine;
}

// Removes every leading copy of kErase, so a line that starts with two copies loses both. Copies
// later in the line are kept.
std::string_view stripEraseLine(std::string_view l) {
  constexpr std::string_view kErase = "\x1b[2K";
  while (l.substr(0, kErase.size()) == kErase) l.remove_prefix(kErase.size());
  return l;
}

}  // namespace

// The processor is held by shared ownership in Settings, so it stays alive as long as a Settings
// copy refers to it.
Option withProgress(std::shared_ptr<EventProcessor> processor) {
  return [p = std::move(processor)](Settings& s) { s.progress = p; };
}

Option withModelCache(std::string path) {
  return [p = std::move(path)](Settings& s) { s.model_cache = p; };
}

Service::Service(Settings settings) : settings_(std::move(settings)) {}

// Diagnostics default to standard error. Options run in order and null ones are skipped, so a
// later option overrides an earlier one that sets the same field.
Result<Service> NewService(base::Getenv env, bool autoYes, const std::vector<Option>& options) {
  Settings s;
  s.env = std::move(env);
  s.auto_yes = autoYes;
  s.diagnostics = &std::cerr;
  for (const auto& opt : options) {
    if (opt) opt(s);
  }
  return Service(std::move(s));
}

Result<const ComposeEngine*> Service::engine() {
  // Once a handle has an engine it returns that without locking. Only a handle's first call takes
  // engineMutex.
  if (engine_) return engine_.get();
  std::lock_guard lock(engineMutex);
  // Another handle already found the engine: its command and version are reused with this
  // process's current environment.
  if (foundEngine) {
    engine_ = withCurrentEnvironment(*foundEngine);
    return engine_.get();
  }
  auto env = composeEnvironment(base::current_environment());
  // Runs the candidate command with "version --short" and returns its standard output. It returns
  // nothing when the process cannot be run or exits unsuccessfully.
  auto probe = [&](std::vector<std::string> command) -> std::optional<std::string> {
    base::ProcessOptions process;
    process.argv = command;
    process.argv.insert(process.argv.end(), {"version", "--short"});
    process.env = env;
    auto r = base::run_process(process);
    if (!r || !r->ok()) return std::nullopt;
    return r->out;
  };

  // "docker compose" is tried before "docker-compose". A candidate is skipped when its executable
  // is not found through settings_.env, when the probe fails, or when parseComposeVersion finds no
  // version.
  std::vector<std::vector<std::string>> candidates;
  if (!base::find_executable("docker", settings_.env).empty())
    candidates.push_back({"docker", "compose"});
  if (!base::find_executable("docker-compose", settings_.env).empty())
    candidates.push_back({"docker-compose"});
  for (auto& command : candidates) {
    auto text = probe(command);
    if (!text) continue;
    auto version = parseComposeVersion(*text);
    if (!version) continue;
    // A major version below 2 ends the search at once with an error that quotes only the first
    // line of the answer.
    if (version->major < 2) {
      std::string shown = std::string(text->substr(0, text->find('\n')));
      return wrap("creating compose service",
                  base::Error("docker-compose " + shown +
                              " is Compose v1, which qv does not support; install Compose v2"));
    }
    engine_ = std::make_shared<ComposeEngine>(
        ComposeEngine{std::move(command), *version, std::move(env)});
    // Published for other handles while engineMutex is still held.
    foundEngine = engine_;
    return engine_.get();
  }
  return fail(
      "creating compose service: Compose v2 not found: neither \"docker compose\" nor "
      "\"docker-compose\" answered with a version");
}

// Takes the engine recorded in a cache hit instead of probing. If an engine is already known, the
// command and version given here are ignored and the known one is used.
void Service::adoptEngine(std::vector<std::string> command, const ComposeVersion& version) {
  if (engine_) return;
  std::lock_guard lock(engineMutex);
  if (!foundEngine) {
    // env is left empty here because withCurrentEnvironment fills it in each handle's copy.
    foundEngine = std::make_shared<ComposeEngine>(ComposeEngine{std::move(command), version, {}});
  }
  engine_ = withCurrentEnvironment(*foundEngine);
}

Result<Project> Service::LoadProject(std::stop_token stop) {
  return loadStack(stop, false);
}

// Loads the stack from the cache only. It returns true on a hit, which also adopts the cached
// engine, false on not_found, and passes any other error on.
Result<bool> Service::AdoptCachedStackEngine() {
  auto p = loadStack({}, true);
  if (p) return true;
  if (p.error().is(base::Errc::not_found)) return false;
  return base::fail(std::move(p).error());
}

Result<Project> Service::loadStack(std::stop_token stop, bool cacheOnly) {
  const auto& env = settings_.env;
  auto compose = paths::Compose(env);
  if (!compose) return fail(std::move(compose).error());
  auto local = paths::ComposeLocal(env);
  if (!local) return fail(std::move(local).error());
  // The stack is the compose file plus the local file when it exists; an error while checking for
  // the local file counts as absent.
  std::vector<std::string> files = {*compose};
  if (auto present = base::exists(*local); present && *present) files.push_back(*local);
  auto certs = paths::Certs(env);
  if (!certs) return fail(std::move(certs).error());
  auto data = paths::Data(env);
  if (!data) return fail(std::move(data).error());
  // The mount directories come first in the environment and the generated secrets follow them.
  auto environment = stackMountEnvironment(base::current_environment(), *certs, *data);
  // The home's generated passwords, each unless the user's environment sets it.
  auto secrets = config::stackSecretsEnvironment(env);
  if (!secrets) return fail(std::move(secrets).error());
  environment.insert(environment.end(), secrets->begin(), secrets->end());
  // The project is named qv, its directory is the compose file's directory, and its model cache
  // file lies in that same directory.
  return loadProject(stop, base::dir_name(*compose), files, {}, "qv", std::move(environment),
                     base::join_path(base::dir_name(*compose), kModelCacheFile), cacheOnly);
}

Result<Project> Service::LoadProjectFromPaths(std::stop_token stop, const std::string& workingDir,
                                              const std::vector<std::string>& composeFiles,
                                              const std::vector<std::string>& envFiles,
                                              const std::string& name) {
  // No extra environment is added, and the cache path comes from withModelCache; an empty path
  // means no cache is read or written.
  return loadProject(stop, workingDir, composeFiles, envFiles, name, {}, settings_.model_cache);
}

Result<Project> Service::loadProject(std::stop_token stop, const std::string& workingDir,
                                     const std::vector<std::string>& composeFiles,
                                     const std::vector<std::string>& envFiles,
                                     const std::string& name, std::vector<std::string> environment,
                                     const std::string& cachePath, bool cacheOnly) {
  // The engine resolves relative paths against its own working directory, so every path it
  // receives is made absolute here.
  Project p;
  p.name = name;
  p.environment = std::move(environment);
  auto absolute = [](const std::string& path) -> Result<std::string> {
    return base::absolute_path(path);
  };
  // The working directory is the given one, otherwise the first compose file's directory,
  // otherwise it stays empty.
  if (!workingDir.empty()) {
    auto dir = absolute(workingDir);
    if (!dir) return fail(std::move(dir).error());
    p.working_dir = *dir;
  } else if (!composeFiles.empty()) {
    auto first = absolute(composeFiles.front());
    if (!first) return fail(std::move(first).error());
    p.working_dir = base::dir_name(*first);
  }
  for (const auto& f : composeFiles) {
    auto a = absolute(f);
    if (!a) return fail(std::move(a).error());
    p.compose_files.push_back(*a);
  }
  for (const auto& f : envFiles) {
    auto a = absolute(f);
    if (!a) return fail(std::move(a).error());
    p.env_files.push_back(*a);
  }

  // An unchanged project is taken from the cache without starting the engine.
  std::optional<std::string> key;
  // The key combines the project, the environment the engine would get and the engine's
  // fingerprint. When modelCacheKey gives no key, the cache is neither read nor written.
  if (!cachePath.empty()) {
    const auto parent = base::current_environment();
    key = modelCacheKey(p, engineEnvironment(composeEnvironment(parent), p),
                        engineFingerprint(parent));
    if (key) {
      // A hit replaces only the name and the services; the absolute paths and the environment
      // built above are kept.
      if (auto hit = readModelCache(cachePath, *key)) {
        adoptEngine(std::move(hit->engineCommand), hit->engineVersion);
        p.name = std::move(hit->name);
        p.services = std::move(hit->services);
        return p;
      }
    }
  }
  // A miss in cache-only mode returns not_found, which AdoptCachedStackEngine turns into false.
  if (cacheOnly) return base::fail("no current model of the project", base::Errc::not_found);

  auto eng = engine();
  if (!eng) return fail(std::move(eng).error());
  auto process = composeProcess(**eng, p, {"config", "--format", "json"});
  auto r = base::run_process(process, stop);
  if (!r) return fail(std::move(r).error());

  Diagnostics diag([this](std::string_view l) { message(l); });
  std::string_view err = r->err;
  // Splits standard error at newlines. A last line without a newline is still passed on, and blank
  // lines are dropped by Diagnostics.
  while (!err.empty()) {
    size_t nl = err.find('\n');
    diag.line(err.substr(0, nl));
    err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
  }
  // On failure, the last diagnostic line becomes part of the error and is not shown; on success,
  // every line is shown.
  if (!r->ok()) return fail(engineError(diag.takeLast(), *r, stop.stop_requested()));
  diag.flush();

  auto parsed = base::parse_json(r->out);
  if (!parsed.error.empty()) return fail("reading the engine's project model: " + parsed.error);
  const auto& doc = parsed.value;
  // The engine's name replaces the given one when it is a string. A missing or non-object services
  // value leaves services empty.
  if (doc.contains("name") && doc["name"].is_string()) p.name = doc["name"].get<std::string>();
  if (doc.contains("services") && doc["services"].is_object()) {
    for (const auto& [svc, conf] : doc["services"].items()) {
      ServiceConfig c;
      if (conf.is_object()) {
        // A build key holding null counts as no build section. A service entry that is not an
        // object is still recorded, with default settings.
        c.has_build = conf.contains("build") && !conf["build"].is_null();
        if (conf.contains("image") && conf["image"].is_string()) c.image = conf["image"];
        if (conf.contains("pull_policy") && conf["pull_policy"].is_string()) {
          c.pull_policy = conf["pull_policy"];
        }
      }
      p.services.emplace(svc, std::move(c));
    }
  }
  // The cache only saves time: a model that cannot be kept is loaded again next time.
  if (key) {
    (void)writeModelCache(cachePath, *key,
                          CachedModel{(*eng)->command, (*eng)->version, p.name, p.services});
  }
  return p;
}

// A processor, when set, takes every message. Otherwise the diagnostics stream gets the line plus
// a newline and is flushed after each line.
void Service::message(std::string_view line) {
  if (settings_.progress) {
    settings_.progress->message(line);
  } else if (settings_.diagnostics) {
    *settings_.diagnostics << line << '\n';
    settings_.diagnostics->flush();
  }
}

// Both the progress format and the JSON status style follow the engine's version. The processor,
// if any, gets start with the title, then the events, then done with the outcome.
Result<> Service::runWithProgress(std::stop_token stop, const Project& project,
                                  std::string_view title, std::vector<std::string> command) {
  auto eng = engine();
  if (!eng) return fail(std::move(eng).error());
  RunStyle style;
  style.progress = progressFormatFor((*eng)->version);
  auto process = composeProcess(**eng, project, command, style);

  EventProcessor* progress = settings_.progress.get();
  ProgressReader reader(style.progress, jsonStatusFor((*eng)->version), progress,
                        [this](std::string_view l) { message(l); });
  if (progress) progress->start(title);
  auto onStderr = [&](std::string_view line) { reader.stderrLine(line); };
  auto onStdout = [&](std::string_view line) { reader.stdoutLine(line); };
  auto r = base::run_process_lines(process, onStdout, onStderr, stop);
  // The process could not be run at all. finish still passes pending build output on, but its
  // error text is discarded in favour of the run error.
  if (!r) {
    (void)reader.finish(true);
    if (progress) progress->done(false);
    return fail(std::move(r).error());
  }
  if (!r->ok()) {
    // On a failed exit, the reader's error text is passed to engineError together with the result
    // and whether a stop was requested. That text is the engine's JSON error event, or failing
    // that the last diagnostic line.
    auto err = engineError(reader.finish(true), *r, stop.stop_requested());
    if (progress) progress->done(false);
    return fail(std::move(err));
  }
  (void)reader.finish(false);
  if (progress) progress->done(true);
  return {};
}

Result<> Service::Up(std::stop_token stop, const Project& project) {
  // --no-build keeps Up from building; UpWithBuild leaves the flag out.
  return runWithProgress(stop, project, "Running", {"up", "-d", "--no-build"});
}

Result<> Service::UpWithBuild(std::stop_token stop, const Project& project) {
  return runWithProgress(stop, project, "Running", {"up", "-d"});
}

Result<> Service::Down(std::stop_token stop, const Project& project, bool removeVolumes) {
  std::vector<std::string> command = {"down"};
  // -v is added only when removeVolumes is set.
  if (removeVolumes) command.push_back("-v");
  return runWithProgress(stop, project, "Running", std::move(command));
}

Result<> Service::DownWithoutVolumes(std::stop_token stop, const Project& project) {
  return Down(stop, project, false);
}

Result<> Service::Build(std::stop_token stop, const Project& project,
                        const std::vector<std::string>& services) {
  std::vector<std::string> build = {"build"};
  build.insert(build.end(), services.begin(), services.end());
  // An empty services list adds no names after "build".
  return runWithProgress(stop, project, "Building", std::move(build));
}

Result<> Service::Rebuild(std::stop_token stop, const Project& project,
                          const std::vector<std::string>& services) {
  std::vector<std::string> targets = services;
  // No targets given means every service in the project, in name order.
  if (targets.empty()) {
    for (const auto& [name, conf] : project.services) targets.push_back(name);
    std::sort(targets.begin(), targets.end());
  }
  // The model check the engine makes before building: every target exists and has an image
  // or a build section.
  Project model = project;
  // Each target must exist and have an image or a build section. Each target with a build section
  // gets pull_policy "build" in the copy, and both runs are given that copy; the caller's project
  // is unchanged.
  for (const auto& t : targets) {
    auto it = model.services.find(t);
    if (it == model.services.end()) return fail("no such service: " + t);
    if (!it->second.has_build && it->second.image.empty()) {
      return fail("service \"" + t +
                  "\" has neither an image nor a build context specified: invalid compose "
                  "project");
    }
    if (it->second.has_build) it->second.pull_policy = "build";
  }

  std::vector<std::string> build = {"build", "--no-cache"};
  build.insert(build.end(), targets.begin(), targets.end());
  // The up step runs only after a successful build and recreates the same targets.
  if (auto r = runWithProgress(stop, model, "Building", std::move(build)); !r) return r;
  std::vector<std::string> up = {"up", "-d", "--force-recreate"};
  up.insert(up.end(), targets.begin(), targets.end());
  return runWithProgress(stop, model, "Running", std::move(up));
}

Result<> Service::Logs(std::stop_token stop, const Project& project, const LogOptions& options,
                       const std::function<void(std::string_view)>& onLine) {
  auto eng = engine();
  if (!eng) return fail(std::move(eng).error());
  RunStyle style;
  style.color = options.color;
  auto process = composeProcess(**eng, project, logsCommand(options), style);

  Diagnostics diag([this](std::string_view l) { message(l); });
  // Standard output goes to onLine with leading erase sequences removed; standard error goes
  // through Diagnostics.
  auto onStdout = [&](std::string_view line) { onLine(stripEraseLine(line)); };
  auto onStderr = [&](std::string_view line) { diag.line(line); };
  auto r = base::run_process_lines(process, onStdout, onStderr, stop);
  if (!r) return fail(std::move(r).error());
  // An interrupted follow is the normal way to end it.
  bool interrupted = stop.stop_requested() && (r->exit_code == 130 || r->signal != 0);
  if (!r->ok() && !interrupted) {
    return fail(engineError(diag.takeLast(), *r, stop.stop_requested()));
  }
  if (interrupted) diag.takeLast();  // the engine's "canceled"
  diag.flush();
  return {};
}

}  // namespace qv::dockercompose
