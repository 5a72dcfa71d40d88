#include "project/fork_lifecycle.hpp"

#include "project/fork.hpp"
#include "tests/fakes/fork_peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::project {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// A worktree of the project "shop", whose own database the state records and the server holds.
class ForkLifecycle : public testing::Test {
 protected:
  ForkLifecycle() { reset(); }

  // A fresh world with nothing but the project's database.
  fakes::ForkWorld& reset() {
    world_.emplace();
    world_->state.state.databases["shop"] = state::Database{"shop", "shop", "shop-pw", {}};
    world_->databases.databases["shop"] = {"shop-pw", ""};
    return *world_;
  }
  fakes::ForkWorld& w() { return *world_; }

  std::vector<std::string> databaseNames() {
    std::vector<std::string> names;
    for (const auto& [name, db] : w().databases.databases) names.push_back(name);
    return names;
  }

  // A fork made without failures, the log cleared after it.
  state::Fork created() {
    auto fork = createFork(w().peers, identity_, "Feature/Login");
    EXPECT_TRUE(fork) << fork.error().message();
    w().log.clear();
    return *fork;
  }

  std::optional<fakes::ForkWorld> world_;
  const projectIdentity identity_{"shop", "/src/shop-login", true};
  const std::string id_ = *forkID("Feature/Login");
  const std::string database_ = postgresName(id_);
  const std::string dir_ = "/home/projects/" + id_;
};

TEST_F(ForkLifecycle, CreateCopiesTheDatabaseWritesTheConfigAndRecordsBoth) {
  auto fork = createFork(w().peers, identity_, "Feature/Login");
  ASSERT_TRUE(fork) << fork.error().message();
  EXPECT_EQ(fork->id, id_);
  EXPECT_EQ(fork->source_project, "shop");
  EXPECT_EQ(fork->path, "/src/shop-login");
  EXPECT_EQ(fork->database, database_);
  EXPECT_EQ(fork->config_dir, dir_);
  EXPECT_EQ(fork->hostname, id_ + ".qv.test");
  EXPECT_TRUE(fork->created_at.set);
  EXPECT_EQ(fork->created_at, fork->synced_at);

  const auto& db = w().databases.databases.at(database_);
  EXPECT_EQ(db.copyOf, "shop");
  EXPECT_EQ(db.password.size(), 24u);
  const state::State& st = w().state.state;
  ASSERT_EQ(st.forks.count(id_), 1u);
  EXPECT_EQ(st.forks.at(id_).config_dir, dir_);
  ASSERT_EQ(st.databases.count(database_), 1u);
  EXPECT_EQ(st.databases.at(database_).password, db.password);
  EXPECT_EQ(st.databases.at(database_).user, database_);
  EXPECT_EQ(w().files.dirs.at(dir_).at("env"), "shop " + id_ + " " + database_ + " " + db.password);
  EXPECT_EQ(w().state.unlockedWrites, 0);
  EXPECT_EQ(w().notes.str(), "Copied database \"shop\" by file copy.\n");

  // The same request again from the same worktree is answered from the records alone.
  w().log.clear();
  auto again = createFork(w().peers, identity_, "Feature/Login");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->created_at, fork->created_at);
  EXPECT_THAT(w().log, ElementsAre("files.sync shop", "state.read"));
}

TEST_F(ForkLifecycle, CreateRefusesWithoutMakingAnything) {
  struct Case {
    std::string name;
    projectIdentity identity;
    std::string id;
    std::function<void(fakes::ForkWorld&)> arrange;
    std::string want;
  };
  const std::string other = *forkID("other");
  const Case cases[] = {
      {"no fork id", identity_, "--", nullptr, "fork id must contain letters or numbers"},
      {"no postgres",
       {"shop", "/src/shop-login", false},
       "x",
       nullptr,
       "project \"shop\" does not declare resources.postgres: true in qv.yml"},
      {"untracked source",
       {"cart", "/src/cart", true},
       "x",
       nullptr,
       "project \"cart\" has no Quorvane-managed database"},
      {"id of another worktree", identity_, "other",
       [&](fakes::ForkWorld& w) {
         w.state.state.forks[other] = state::Fork{other, "shop", "/src/b"};
       },
       "fork \"" + other + "\" already belongs to /src/b"},
      {"id names a project", identity_, "other",
       [&](fakes::ForkWorld& w) { w.state.state.projects[other] = state::Project{other}; },
       "fork id \"" + other + "\" is already the name of a project"},
      {"directory of that name", identity_, "other",
       [&](fakes::ForkWorld& w) {
         w.files.dirs["/home/projects/" + other] = {{"env", "x"}};
       },
       "fork id \"" + other + "\" is already the name of a project: /home/projects/" + other +
           " exists"},
      {"database name taken", identity_, "other",
       [&](fakes::ForkWorld& w) {
         w.state.state.databases[postgresName(other)] = state::Database{postgresName(other)};
       },
       "database \"" + postgresName(other) + "\" is already tracked by Quorvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ForkWorld& world = reset();
    if (c.arrange) c.arrange(world);
    const std::string before = state::Encode(world.state.state);

    auto fork = createFork(world.peers, c.identity, c.id);
    ASSERT_FALSE(fork);
    EXPECT_EQ(fork.error().message(), c.want);
    EXPECT_EQ(state::Encode(world.state.state), before);
    EXPECT_THAT(world.databases.databases, testing::SizeIs(1));
    EXPECT_EQ(world.files.dirs.size(), c.name == "directory of that name" ? 1u : 0u);
  }
}

// Whichever step fails, the database, its role and the configuration directory made before it
// are gone again and state.json is as it was.
TEST_F(ForkLifecycle, CreateLeavesNothingBehindWhenAStepFails) {
  for (const std::string step : {"files.sync", "state.read", "files.config", "db.create", "db.copy",
                                 "files.dir", "files.write", "state.write"}) {
    SCOPED_TRACE(step);
    fakes::ForkWorld& world = reset();
    const std::string before = state::Encode(world.state.state);
    world.failures.fail(step);

    auto fork = createFork(world.peers, identity_, "Feature/Login");
    ASSERT_FALSE(fork);
    EXPECT_EQ(fork.error().message(), step + " failed");
    EXPECT_EQ(state::Encode(world.state.state), before);
    EXPECT_THAT(world.databases.databases, testing::SizeIs(1));
    EXPECT_EQ(world.databases.databases.count("shop"), 1u);
    EXPECT_THAT(world.files.dirs, IsEmpty());
  }
}

TEST_F(ForkLifecycle, SyncStopsTheForkAndReplacesItsDatabaseWithAFreshCopy) {
  const state::Fork fork = created();
  w().engine.running.insert(id_);
  w().databases.databases[database_].copyOf = "stale";
  const std::string password = w().databases.databases[database_].password;
  w().databases.sourceInUse = true;
  w().notes.str("");

  auto synced = syncFork(w().peers, id_);
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_THAT(w().engine.running, IsEmpty());
  EXPECT_EQ(w().databases.databases.at(database_).copyOf, "shop");
  EXPECT_EQ(w().databases.databases.at(database_).password, password);
  EXPECT_EQ(synced->created_at, fork.created_at);
  EXPECT_GT(synced->synced_at.unix_seconds, fork.synced_at.unix_seconds);
  EXPECT_EQ(w().state.state.forks.at(id_).synced_at, synced->synced_at);
  EXPECT_EQ(w().notes.str(),
            "Copied database \"shop\" by dump and restore: the source database is in use.\n");
  EXPECT_THAT(w().log, ElementsAre("state.read", "engine.down " + id_, "state.read",
                                   "db.drop " + database_, "db.create " + database_,
                                   "db.copy shop shop " + database_, "state.write"));
}

// A failure before the old copy is dropped leaves it; one after leaves no half-made copy; a
// failed state write leaves the whole new copy with the old time recorded.
TEST_F(ForkLifecycle, SyncLeavesNoHalfMadeDatabaseWhenAStepFails) {
  struct Case {
    std::string step;
    std::string want;
    std::string copyLeft;  // "" when the fork has no database left
  };
  const Case cases[] = {
      {"engine.down", "stopping fork before sync: engine.down failed", "stale"},
      {"state.read", "stopping fork before sync: state.read failed", "stale"},
      {"db.drop", "db.drop failed", "stale"},
      {"db.create", "db.create failed", ""},
      {"db.copy", "db.copy failed", ""},
      {"state.write", "state.write failed", "shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    reset();
    const state::Fork fork = created();
    w().databases.databases[database_].copyOf = "stale";
    const std::string before = state::Encode(w().state.state);
    w().failures.fail(c.step);

    auto synced = syncFork(w().peers, id_);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message(), c.want);
    EXPECT_EQ(state::Encode(w().state.state), before);
    if (c.copyLeft.empty()) {
      EXPECT_THAT(databaseNames(), ElementsAre("shop"));
    } else {
      ASSERT_EQ(w().databases.databases.count(database_), 1u);
      EXPECT_EQ(w().databases.databases.at(database_).copyOf, c.copyLeft);
    }

    // The next sync starts from whatever is left and ends with a whole copy.
    w().failures.clear();
    auto again = syncFork(w().peers, id_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(w().databases.databases.at(database_).copyOf, "shop");
  }
}

// The project "shop" runs a database client and a web app that depends on it; a worker of it is
// stopped, and another project runs beside it.
void runShop(fakes::ForkWorld& w) {
  w.engine.containers = {{"shop", "shop-db-1"},
                         {"cart", "cart-web-1"},
                         {"shop", "shop-web-1"},
                         {"shop", "shop-worker-1", false}};
}

std::vector<std::string> runningContainers(const fakes::ForkWorld& w) {
  std::vector<std::string> names;
  for (const auto& c : w.engine.containers) {
    if (c.running) names.push_back(c.name);
  }
  return names;
}

// Only the log lines of the given kinds ("engine.stop", "db.copy", ...), in order.
std::vector<std::string> logOf(const fakes::ForkWorld& w, std::vector<std::string> kinds) {
  std::vector<std::string> out;
  for (const auto& line : w.log) {
    for (const auto& k : kinds) {
      if (line.rfind(k + " ", 0) == 0) out.push_back(line);
    }
  }
  return out;
}

// With --fast the running containers of the project, and only they, are down just for the copy,
// which the server then makes from the files; without, a running project is dumped and restored.
TEST_F(ForkLifecycle, FastStopsTheRunningProjectOnlyForTheCopy) {
  const std::vector<std::string> kinds = {"engine.ps", "engine.stop", "engine.start", "db.copy",
                                          "files.write"};
  runShop(w());
  auto fork = createFork(w().peers, identity_, "Feature/Login", ForkCopyOptions{true});
  ASSERT_TRUE(fork) << fork.error().message();
  EXPECT_THAT(logOf(w(), kinds),
              ElementsAre("engine.ps shop", "engine.stop shop-web-1", "engine.stop shop-db-1",
                          "db.copy shop shop " + database_, "engine.start shop-db-1",
                          "engine.start shop-web-1", "files.write " + dir_));
  EXPECT_THAT(runningContainers(w()), ElementsAre("shop-db-1", "cart-web-1", "shop-web-1"));
  EXPECT_EQ(w().notes.str(),
            "Stopped project \"shop\" for the copy: shop-db-1, shop-web-1.\n"
            "Copied database \"shop\" by file copy.\n"
            "Started project \"shop\" again: shop-db-1, shop-web-1.\n");
  EXPECT_EQ(w().databases.databases.at(database_).copyOf, "shop");

  // Sync the same way.
  w().log.clear();
  w().notes.str("");
  auto synced = syncFork(w().peers, id_, ForkCopyOptions{true});
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_THAT(logOf(w(), kinds),
              ElementsAre("engine.ps shop", "engine.stop shop-web-1", "engine.stop shop-db-1",
                          "db.copy shop shop " + database_, "engine.start shop-db-1",
                          "engine.start shop-web-1"));
  EXPECT_THAT(runningContainers(w()), ElementsAre("shop-db-1", "cart-web-1", "shop-web-1"));
  EXPECT_NE(w().notes.str().find("Copied database \"shop\" by file copy.\n"), std::string::npos);

  // Without --fast nothing is stopped and the running project's database is dumped.
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "create");
    reset();
    if (sync) created();
    w().notes.str("");
    runShop(w());
    auto done = sync ? syncFork(w().peers, id_) : createFork(w().peers, identity_, "Feature/Login");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_THAT(logOf(w(), {"engine.ps", "engine.stop", "engine.start"}), IsEmpty());
    EXPECT_EQ(w().notes.str(),
              "Copied database \"shop\" by dump and restore: the source database is in use.\n");
  }

  // A project with nothing running is copied by file, with nothing to say about containers.
  reset();
  auto quiet = createFork(w().peers, identity_, "Feature/Login", ForkCopyOptions{true});
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(w().notes.str(), "Copied database \"shop\" by file copy.\n");
}

// Whatever fails once the project is stopped, its containers run again afterwards, and the fork
// is undone as without --fast. A container that will not start keeps no other one down; the
// fork is then kept, since its copy is whole, and the error says so.
TEST_F(ForkLifecycle, FastStartsTheProjectAgainWhateverFails) {
  struct Case {
    std::string step;
    std::string want;  // for create; sync says "synced" for "created"
    std::vector<std::string> running;
    bool forkKept;
  };
  const std::vector<std::string> all = {"shop-db-1", "cart-web-1", "shop-web-1"};
  const Case cases[] = {
      {"db.copy", "db.copy failed", all, false},
      {"files.write", "files.write failed", all, false},
      {"state.write", "state.write failed", all, false},
      {"engine.ps", "stopping project \"shop\" for the copy: engine.ps failed", all, false},
      {"engine.stop shop-db-1",
       "stopping project \"shop\" for the copy: engine.stop shop-db-1 failed", all, false},
      {"engine.start shop-db-1",
       "created fork \"" + id_ +
           "\", but starting project \"shop\" again failed: engine.start shop-db-1 failed",
       {"cart-web-1", "shop-web-1"},
       true},
  };
  for (bool sync : {false, true}) {
    for (const auto& c : cases) {
      if (sync && (c.step == "files.write")) continue;  // sync writes no files
      SCOPED_TRACE(std::string(sync ? "sync: " : "create: ") + c.step);
      reset();
      if (sync) created();
      runShop(w());
      w().failures.fail(c.step);

      auto done = sync ? syncFork(w().peers, id_, ForkCopyOptions{true})
                       : createFork(w().peers, identity_, "Feature/Login", ForkCopyOptions{true});
      ASSERT_FALSE(done);
      std::string want = c.want;
      if (sync && want.rfind("created ", 0) == 0) want = "synced " + want.substr(8);
      EXPECT_EQ(done.error().message(), want);
      EXPECT_EQ(runningContainers(w()), c.running);
      // Every container that was stopped was asked to start again.
      auto stops = logOf(w(), {"engine.stop"});
      auto starts = logOf(w(), {"engine.start"});
      EXPECT_EQ(stops.size(), starts.size() + (c.step == "engine.stop shop-db-1" ? 1u : 0u));
      if (sync) continue;
      EXPECT_EQ(w().state.state.forks.count(id_), c.forkKept ? 1u : 0u);
      EXPECT_EQ(w().databases.databases.count(database_), c.forkKept ? 1u : 0u);
    }
  }
  // The one that failed to start is named.
  EXPECT_NE(
      w().notes.str().find("Could not start shop-db-1 again: engine.start shop-db-1 failed\n"),
      std::string::npos)
      << w().notes.str();
}

TEST_F(ForkLifecycle, RemoveStopsDropsDeletesAndForgets) {
  created();
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    if (force) {
      w().log.clear();
      created();
    }
    w().engine.running.insert(id_);
    ASSERT_TRUE(removeFork(w().peers, id_, force));
    EXPECT_THAT(w().engine.running, IsEmpty());
    EXPECT_THAT(databaseNames(), ElementsAre("shop"));
    EXPECT_THAT(w().files.dirs, IsEmpty());
    EXPECT_THAT(w().state.state.forks, IsEmpty());
    EXPECT_THAT(w().state.state.databases, testing::SizeIs(1));
    EXPECT_EQ(w().log.at(1), std::string("engine.down ") + (force ? "by name " : "") + id_);
  }
}

// A failed removal keeps the records of the fork, so nothing is left that state.json does not
// name, and a second removal finishes the work.
TEST_F(ForkLifecycle, RemoveCanBeRerunAfterAnyFailingStep) {
  struct Case {
    std::string step;
    std::string want;
    bool databaseLeft, dirLeft;
  };
  const Case cases[] = {
      {"engine.down", "stopping fork before removal: engine.down failed", true, true},
      {"db.drop", "db.drop failed", true, true},
      {"files.remove", "removing fork config: files.remove failed", false, true},
      {"state.write", "state.write failed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    reset();
    created();
    w().failures.fail(c.step);

    auto removed = removeFork(w().peers, id_, false);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), c.want);
    EXPECT_EQ(w().state.state.forks.count(id_), 1u);
    EXPECT_EQ(w().state.state.databases.count(database_), 1u);
    EXPECT_EQ(w().databases.databases.count(database_), c.databaseLeft ? 1u : 0u);
    EXPECT_EQ(w().files.dirs.count(dir_), c.dirLeft ? 1u : 0u);

    w().failures.clear();
    ASSERT_TRUE(removeFork(w().peers, id_, false));
    EXPECT_THAT(databaseNames(), ElementsAre("shop"));
    EXPECT_THAT(w().files.dirs, IsEmpty());
    EXPECT_THAT(w().state.state.forks, IsEmpty());
  }
}

TEST_F(ForkLifecycle, UpAndDownNeedARecordedForkAndUpNeedsTheStack) {
  created();
  auto unknown = forkUp(w().peers, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown fork \"nope\"");
  auto unknownDown = removeFork(w().peers, "nope", true);
  ASSERT_FALSE(unknownDown);
  EXPECT_EQ(unknownDown.error().message(), "stopping fork before removal: unknown fork \"nope\"");

  w().failures.fail("engine.check", "the qv stack is not running — run 'qv up' first");
  auto refused = forkUp(w().peers, id_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the qv stack is not running — run 'qv up' first");
  EXPECT_THAT(w().engine.running, IsEmpty());

  w().failures.clear();
  ASSERT_TRUE(forkUp(w().peers, id_));
  EXPECT_THAT(w().engine.running, UnorderedElementsAre(id_));
  ASSERT_TRUE(forkDown(w().peers, id_));
  EXPECT_THAT(w().engine.running, IsEmpty());
  // Stopping never asks after the shared stack.
  EXPECT_EQ(std::count(w().log.begin(), w().log.end(), "engine.check"), 2);
}

}  // namespace
}  // namespace qv::project
