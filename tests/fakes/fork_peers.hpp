#pragma once

#include "project/fork_lifecycle.hpp"
#include "tests/fakes/clock.hpp"
#include "tests/fakes/failures.hpp"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Fakes of everything the fork lifecycle touches. Each keeps the world it stands for (the state
// document, the server's databases, the running Compose projects, the home's directories) so a
// test can look at what is left after a failure, and logs every call it gets.
namespace qv::fakes {

// state.json: `state` is the document on disk. The lock is taken by read and given back when the
// result's release runs; writing without it is recorded as a fault.
class ForkState final : public project::ForkStateStore {
 public:
  ForkState(Failures& failures, std::vector<std::string>& log) : failures_(failures), log_(log) {}

  base::Result<state::Locked> read() override {
    log_.push_back("state.read");
    if (auto r = failures_.check("state.read"); !r) return base::fail(std::move(r).error());
    ++reads;
    return state::Locked(state, state::Release{});
  }
  base::Result<> write(const state::Locked&, const state::State& s) override {
    log_.push_back("state.write");
    if (reads == 0) unlockedWrites++;
    if (auto r = failures_.check("state.write"); !r) return r;
    state = s;
    return {};
  }

  state::State state;
  int reads = 0;
  int unlockedWrites = 0;

 private:
  Failures& failures_;
  std::vector<std::string>& log_;
};

// The Compose engine: the fork projects that run, and whether the shared stack serves.
class ForkEngine final : public project::ForkEngine {
 public:
  ForkEngine(Failures& failures, std::vector<std::string>& log) : failures_(failures), log_(log) {}

  base::Result<> checkStackRunning() override {
    log_.push_back("engine.check");
    if (auto r = failures_.check("engine.check"); !r) return r;
    return {};
  }
  base::Result<> up(const state::Fork& fork) override {
    log_.push_back("engine.up " + fork.id);
    if (auto r = failures_.check("engine.up"); !r) return r;
    running.insert(fork.id);
    return {};
  }
  base::Result<> down(const state::Fork& fork, bool byName) override {
    log_.push_back(std::string("engine.down ") + (byName ? "by name " : "") + fork.id);
    if (auto r = failures_.check("engine.down"); !r) return r;
    running.erase(fork.id);
    return {};
  }
  base::Result<std::vector<std::string>> runningContainers(const std::string& project) override {
    log_.push_back("engine.ps " + project);
    if (auto r = failures_.check("engine.ps"); !r) return base::fail(std::move(r).error());
    std::vector<std::string> names;
    for (const auto& c : containers) {
      if (c.project == project && c.running) names.push_back(c.name);
    }
    return names;
  }
  // Fails as planned for "engine.stop", or for "engine.stop <container>" alone.
  base::Result<> stopContainer(const std::string& name) override {
    log_.push_back("engine.stop " + name);
    return setRunning(name, false, "engine.stop");
  }
  base::Result<> startContainer(const std::string& name) override {
    log_.push_back("engine.start " + name);
    return setRunning(name, true, "engine.start");
  }
  // Whether a container of the Compose project runs.
  bool projectRuns(const std::string& project) const {
    for (const auto& c : containers) {
      if (c.project == project && c.running) return true;
    }
    return false;
  }

  // The fork projects that run.
  std::set<std::string> running;
  // The containers of the projects' own Compose projects, in the order they start.
  struct Container {
    std::string project, name;
    bool running = true;
  };
  std::vector<Container> containers;

 private:
  base::Result<> setRunning(const std::string& name, bool run, const std::string& step) {
    if (auto r = failures_.check(step); !r) return r;
    if (auto r = failures_.check(step + " " + name); !r) return r;
    for (auto& c : containers) {
      if (c.name == name) {
        c.running = run;
        return {};
      }
    }
    return base::fail("No such container: " + name);
  }

  Failures& failures_;
  std::vector<std::string>& log_;
};

// The PostgreSQL server: database names with their login role's password and the source each was
// copied from.
class ForkDatabases final : public project::ForkDatabases {
 public:
  struct Database {
    std::string password;
    std::string copyOf;  // empty until a copy
  };

  // `engine`: the running containers that use the source, if any.
  ForkDatabases(Failures& failures, std::vector<std::string>& log,
                const ForkEngine* engine = nullptr)
      : engine(engine), failures_(failures), log_(log) {}

  base::Result<> create(const std::string& name, const std::string& password) override {
    log_.push_back("db.create " + name);
    if (auto r = failures_.check("db.create"); !r) return r;
    if (databases.count(name)) return base::fail("database " + name + " already exists");
    databases[name] = {password, ""};
    return {};
  }
  // The fake copies by file unless told that the source is in use, or a container of the Compose
  // project of the source's name runs.
  base::Result<postgres::CopyReport> copy(const std::string& source, const std::string& sourceRole,
                                          const std::string& target) override {
    log_.push_back("db.copy " + source + " " + sourceRole + " " + target);
    if (!databases.count(source)) return base::fail("no database " + source);
    if (!databases.count(target)) return base::fail("no database " + target);
    // A failed copy leaves what it restored so far in the target.
    databases[target].copyOf = source;
    if (auto r = failures_.check("db.copy"); !r) {
      databases[target].copyOf = source + " (partial)";
      return base::fail(std::move(r).error());
    }
    if (sourceInUse || (engine && engine->projectRuns(source))) {
      return postgres::CopyReport{false, "the source database is in use"};
    }
    return postgres::CopyReport{true, ""};
  }
  base::Result<> drop(const std::string& name) override {
    log_.push_back("db.drop " + name);
    if (auto r = failures_.check("db.drop"); !r) return r;
    databases.erase(name);
    return {};
  }

  std::map<std::string, Database> databases;
  bool sourceInUse = false;
  const ForkEngine* engine;

 private:
  Failures& failures_;
  std::vector<std::string>& log_;
};

// The home's files: the configuration directories that exist and the files written into them.
class ForkFiles final : public project::ForkFiles {
 public:
  ForkFiles(Failures& failures, std::vector<std::string>& log) : failures_(failures), log_(log) {}

  base::Result<> syncProject(const project::projectIdentity& identity) override {
    log_.push_back("files.sync " + identity.Name);
    return failures_.check("files.sync");
  }
  base::Result<config::Config> loadConfig() override {
    log_.push_back("files.config");
    if (auto r = failures_.check("files.config"); !r) return base::fail(std::move(r).error());
    return config::Config{"test", std::nullopt};
  }
  base::Result<std::string> configDir(const std::string& forkID) override {
    if (auto r = failures_.check("files.dir"); !r) return base::fail(std::move(r).error());
    return "/home/projects/" + forkID;
  }
  bool exists(const std::string& dir) override { return dirs.count(dir) > 0; }
  // Like the real write, the directory is made before the files, so a failure can leave it.
  base::Result<> writeConfig(const std::string& project, const std::string& forkID,
                             const std::string& database, const std::string& password,
                             const std::string& configDir, const config::Config&) override {
    log_.push_back("files.write " + configDir);
    dirs[configDir];
    if (auto r = failures_.check("files.write"); !r) return r;
    dirs[configDir] = {{"env", project + " " + forkID + " " + database + " " + password},
                       {"compose.qv.yml", forkID}};
    return {};
  }
  base::Result<> removeConfig(const std::string& dir) override {
    log_.push_back("files.remove " + dir);
    if (auto r = failures_.check("files.remove"); !r) return r;
    dirs.erase(dir);
    return {};
  }

  // Directory → file name → contents.
  std::map<std::string, std::map<std::string, std::string>> dirs;

 private:
  Failures& failures_;
  std::vector<std::string>& log_;
};

// All of them, sharing one failure plan and one log.
struct ForkWorld {
  Failures failures;
  std::vector<std::string> log;
  ForkState state{failures, log};
  ForkEngine engine{failures, log};
  ForkDatabases databases{failures, log, &engine};
  ForkFiles files{failures, log};
  SteppingClock clock{1'700'000'000};
  CountingRandom random;
  std::ostringstream notes;
  project::ForkPeers peers{state, databases, engine, files, clock, random, notes};
};

}  // namespace qv::fakes
