#include "project/migrate.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qv::project {
namespace {

using Lines = std::vector<std::string>;

// A temporary directory with a home directory (QV_HOME) and one checkout of project "shop".
class ProjectMigrate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::make("qv-migrate-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmp_ = std::move(*tmp);
    dir_ = tmp_.path();
    home_ = dir_ + "/home";
    root_ = dir_ + "/shop";
    central_ = home_ + "/projects/shop";
    ASSERT_TRUE(base::make_dirs(home_, 0755));
    ASSERT_TRUE(base::make_dirs(root_, 0755));
    env_ = base::mapEnvironment({{"QV_HOME", home_}});
    write(root_ + "/qv.yml", "project: shop\n");
  }

  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(base::make_dirs(base::dir_name(path), 0755));
    ASSERT_TRUE(base::write_file(path, text, mode));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // The file's bytes, or nullopt when it does not exist.
  static std::optional<std::string> read(const std::string& path) {
    auto bytes = base::read_file(path);
    if (!bytes) return std::nullopt;
    return *bytes;
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::optional<state::Project> record() {
    auto r = readProjectRecord(env_, "shop");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  projectIdentity identity() const { return {"shop", root_, false}; }
  std::string localEnv() const { return root_ + "/.env.qv"; }
  std::string localCompose() const { return root_ + "/compose.qv.yml"; }
  std::string centralEnv() const { return central_ + "/env"; }
  std::string centralCompose() const { return central_ + "/compose.qv.yml"; }

  base::TempDir tmp_;
  std::string dir_, home_, root_, central_;
  base::Getenv env_;  // the home is QV_HOME
};

// Every combination of source and destination the file step can meet, with and without dry run
// and force: the line, the error, and what the destination holds afterwards.
TEST_F(ProjectMigrate, GeneratedFileCases) {
  struct Case {
    const char* name;
    std::optional<std::string> source, destination;  // nullopt: absent
    bool dryRun, force;
    Lines lines;
    std::string error;                  // empty: success
    std::optional<std::string> result;  // the destination afterwards
  };
  const std::string S = dir_ + "/src/file", D = dir_ + "/deep/central/file";
  const std::vector<Case> cases = {
      {"copy", "A=1\n", std::nullopt, false, false, {"copied " + S + " to " + D}, "", "A=1\n"},
      {"copy dry",
       "A=1\n",
       std::nullopt,
       true,
       false,
       {"would copy " + S + " to " + D},
       "",
       std::nullopt},
      {"identical",
       "A=1\n",
       "A=1\n",
       false,
       false,
       {"env already up to date at " + D},
       "",
       "A=1\n"},
      {"identical dry",
       "A=1\n",
       "A=1\n",
       true,
       false,
       {"env already up to date at " + D},
       "",
       "A=1\n"},
      {"differs force",
       "A=2\n",
       "A=1\n",
       false,
       true,
       {"replaced " + D + " from " + S},
       "",
       "A=2\n"},
      {"differs force dry",
       "A=2\n",
       "A=1\n",
       true,
       true,
       {"would replace " + D + " from " + S},
       "",
       "A=1\n"},
      {"differs",
       "A=2\n",
       "A=1\n",
       false,
       false,
       {},
       D + " already exists and differs from " + S + " — use --force to replace it",
       "A=1\n"},
      {"differs dry",
       "A=2\n",
       "A=1\n",
       true,
       false,
       {},
       D + " already exists and differs from " + S + " — use --force to replace it",
       "A=1\n"},
      {"only central",
       std::nullopt,
       "A=1\n",
       false,
       false,
       {"kept existing env at " + D},
       "",
       "A=1\n"},
      {"neither", std::nullopt, std::nullopt, false, true, {}, "", std::nullopt},
      // Bytes are copied as they are: no line-end or trailing-newline changes.
      {"bytes",
       std::string("A=1\r\nB=\0x", 9),
       std::nullopt,
       false,
       false,
       {"copied " + S + " to " + D},
       "",
       std::string("A=1\r\nB=\0x", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ + "/src");
    std::filesystem::remove_all(dir_ + "/deep");
    if (c.source) write(S, *c.source, 0644);
    // A destination with a looser mode than the pair's must end with exactly 0600.
    if (c.destination) write(D, *c.destination, 0664);
    auto lines = migrateGeneratedFile("env", S, D, 0600, {c.dryRun, c.force, false, false});
    if (c.error.empty()) {
      ASSERT_TRUE(lines) << lines.error().message();
      EXPECT_EQ(*lines, c.lines);
    } else {
      ASSERT_FALSE(lines);
      EXPECT_EQ(lines.error().message(), c.error);
    }
    EXPECT_EQ(read(D), c.result);
    EXPECT_EQ(read(S), c.source) << "the source is never changed";
    // Every write or reuse of a source sets the mode; nothing else changes it.
    if (c.source && c.result && !c.dryRun && c.error.empty()) {
      EXPECT_EQ(mode(D), 0600u);
    } else if (c.destination) {
      EXPECT_EQ(mode(D), 0664u);
    }
  }
}

TEST_F(ProjectMigrate, GeneratedFileReadAndWriteErrors) {
  const std::string S = dir_ + "/source", D = dir_ + "/blocked/file";
  write(S, "A=1\n");
  // The destination's directory cannot be made: a file stands where it should be.
  write(dir_ + "/blocked", "not a directory");
  auto blocked = migrateGeneratedFile("env", S, D, 0600, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("creating " + dir_ + "/blocked: ", 0), 0u)
      << blocked.error().message();

  // A destination that is a directory exists but cannot be read.
  ASSERT_TRUE(base::make_dirs(dir_ + "/central", 0755));
  auto unreadable = migrateGeneratedFile("env", S, dir_ + "/central", 0600, {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("reading " + dir_ + "/central: ", 0), 0u)
      << unreadable.error().message();
}

TEST_F(ProjectMigrate, RemoveLocalFile) {
  const std::string S = dir_ + "/local", D = dir_ + "/central";
  // Nothing to remove.
  auto none = removeMigratedLocalFile(S, D, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->removed);
  EXPECT_TRUE(none->lines.empty());

  // A dry run only tells, even when the central copy differs or is missing.
  write(S, "A=1\n");
  auto dry = removeMigratedLocalFile(S, D, true);
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->removed);
  EXPECT_EQ(dry->lines, Lines{"would remove " + S});
  EXPECT_EQ(read(S), "A=1\n");

  // Without a central copy nothing is deleted.
  auto missing = removeMigratedLocalFile(S, D, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("reading " + D + " before removing " + S + ": ", 0), 0u)
      << missing.error().message();
  EXPECT_EQ(read(S), "A=1\n");

  // A differing central copy keeps the local file.
  write(D, "A=1");
  auto differs = removeMigratedLocalFile(S, D, false);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(), "refusing to remove " + S + " because it differs from " + D);
  EXPECT_EQ(read(S), "A=1\n");

  write(D, "A=1\n");
  auto removed = removeMigratedLocalFile(S, D, false);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->removed);
  EXPECT_EQ(removed->lines, Lines{"removed " + S});
  EXPECT_EQ(read(S), std::nullopt);
  EXPECT_EQ(read(D), "A=1\n");
}

// The first failure ends the removal; a file removed before it stays removed.
TEST_F(ProjectMigrate, RemoveLocalFilesStopsAtFirstFailure) {
  write(localEnv(), "A=1\n");
  write(centralEnv(), "A=1\n");
  write(localCompose(), "services: {}\n");
  write(centralCompose(), "services: {x: {}}\n");
  auto pairs = migratePairs(root_, centralEnv(), centralCompose());
  auto r = removeMigratedLocalFiles(pairs, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to remove " + localCompose() +
                                     " because it differs from " + centralCompose());
  EXPECT_EQ(read(localEnv()), std::nullopt);
  EXPECT_EQ(read(localCompose()), "services: {}\n");

  // Only the compose file is left: it alone is reported.
  write(centralCompose(), "services: {}\n");
  auto again = removeMigratedLocalFiles(pairs, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->removed);
  EXPECT_EQ(again->lines, Lines{"removed " + localCompose()});
}

TEST_F(ProjectMigrate, FreshThenAgain) {
  write(localEnv(), "DATABASE_URL=postgres://shop:pw@db:5432/shop\n", 0644);
  write(localCompose(), "services:\n  web: {}\n");

  auto first = migrateProject(env_, identity(), false, false, false, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Project, "shop");
  EXPECT_EQ(first->Path, root_);
  EXPECT_EQ(first->ConfigDir, central_);
  EXPECT_EQ(first->EnvFile, centralEnv());
  EXPECT_EQ(first->ComposeFile, centralCompose());
  EXPECT_FALSE(first->DryRun);
  EXPECT_FALSE(first->RemovedLocal);
  const std::string recorded = "recorded project \"shop\" active path as " + root_;
  EXPECT_EQ(first->Operations,
            (Lines{"copied " + localEnv() + " to " + centralEnv(),
                   "copied " + localCompose() + " to " + centralCompose(), recorded}));
  EXPECT_EQ(read(centralEnv()), read(localEnv()));
  EXPECT_EQ(read(centralCompose()), read(localCompose()));
  EXPECT_EQ(mode(centralEnv()), 0600u);
  EXPECT_EQ(mode(centralCompose()), 0644u);
  EXPECT_EQ(mode(central_), 0755u);
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "shop");
  EXPECT_EQ(rec->active_path, root_);
  EXPECT_EQ(rec->config_dir, central_);

  auto second = migrateProject(env_, identity(), false, false, false, false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Operations,
            (Lines{"env already up to date at " + centralEnv(),
                   "compose.qv.yml already up to date at " + centralCompose(), recorded}));
  EXPECT_EQ(read(localEnv()), read(centralEnv())) << "local files stay by default";
}

// A differing central env file stops the migration before the Compose pair, the state record
// and any removal; --force replaces it, and then the local copies may go.
TEST_F(ProjectMigrate, DifferingCentralFile) {
  write(localEnv(), "A=edited\n");
  write(localCompose(), "services: {}\n");
  write(centralEnv(), "A=1\n", 0600);

  for (bool removeLocal : {false, true}) {
    SCOPED_TRACE(removeLocal);
    auto refused = migrateProject(env_, identity(), false, false, removeLocal, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), centralEnv() + " already exists and differs from " +
                                             localEnv() + " — use --force to replace it");
    EXPECT_EQ(read(centralEnv()), "A=1\n");
    EXPECT_EQ(read(centralCompose()), std::nullopt);
    EXPECT_EQ(read(localEnv()), "A=edited\n");
    EXPECT_FALSE(record());
  }

  auto forced = migrateProject(env_, identity(), false, true, true, false);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_TRUE(forced->RemovedLocal);
  EXPECT_EQ(forced->Operations, (Lines{"replaced " + centralEnv() + " from " + localEnv(),
                                       "copied " + localCompose() + " to " + centralCompose(),
                                       "recorded project \"shop\" active path as " + root_,
                                       "removed " + localEnv(), "removed " + localCompose()}));
  EXPECT_EQ(read(centralEnv()), "A=edited\n");
  EXPECT_EQ(mode(centralEnv()), 0600u);
  EXPECT_EQ(read(localEnv()), std::nullopt);
  EXPECT_EQ(read(localCompose()), std::nullopt);
}

TEST_F(ProjectMigrate, DryRunWithRemovalChangesNothing) {
  write(localEnv(), "A=1\n");
  write(localCompose(), "services: {}\n");
  auto dry = migrateProject(env_, identity(), true, false, true, false);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_TRUE(dry->DryRun);
  EXPECT_TRUE(dry->RemovedLocal);
  EXPECT_EQ(dry->Operations,
            (Lines{"would copy " + localEnv() + " to " + centralEnv(),
                   "would copy " + localCompose() + " to " + centralCompose(),
                   "would record project \"shop\" active path as " + root_,
                   "would remove " + localEnv(), "would remove " + localCompose()}));
  EXPECT_FALSE(base::exists(central_).value_or(true)) << "no central directory is made";
  EXPECT_FALSE(base::exists(home_ + "/state.json").value_or(true)) << "the state is not read";
  EXPECT_EQ(read(localEnv()), "A=1\n");
  EXPECT_EQ(read(localCompose()), "services: {}\n");
}

TEST_F(ProjectMigrate, OnlyCentralOrNothing) {
  auto nothing = migrateProject(env_, identity(), false, false, false, false);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "no .env.qv in " + root_ + " and no central env file at " +
                                           centralEnv() + " — nothing to migrate");
  EXPECT_FALSE(base::exists(central_).value_or(true));

  // Already migrated and the local files deleted: the env file is kept, no Compose line.
  write(centralEnv(), "A=1\n", 0600);
  auto kept = migrateProject(env_, identity(), false, false, true, false);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(kept->RemovedLocal);
  EXPECT_EQ(kept->Operations, (Lines{"kept existing env at " + centralEnv(),
                                     "recorded project \"shop\" active path as " + root_}));
}

TEST_F(ProjectMigrate, SyncCentralAndLegacy) {
  write(root_ + "/compose.yml", "services:\n  web: {}\n");

  // The old layout: both files are copied, the local ones stay, the state is not touched.
  write(localEnv(), "A=1\n");
  write(localCompose(), "services: {}\n");
  auto legacy = syncProject(env_, identity());
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_TRUE(legacy->Migrated);
  EXPECT_EQ(legacy->Project, "shop");
  EXPECT_EQ(legacy->Path, root_);
  EXPECT_EQ(legacy->ConfigDir, central_);
  EXPECT_EQ(legacy->EnvFile, centralEnv());
  EXPECT_EQ(legacy->ComposeFile, centralCompose());
  EXPECT_EQ(legacy->Operations, (Lines{"copied " + localEnv() + " to " + centralEnv(),
                                       "copied " + localCompose() + " to " + centralCompose()}));
  EXPECT_EQ(read(localEnv()), "A=1\n");
  EXPECT_EQ(read(localCompose()), "services: {}\n");
  EXPECT_FALSE(base::exists(home_ + "/state.json").value_or(true));
  auto config = resolveProjectConfigForIdentity(env_, identity());
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->LegacyConfig);

  auto synced = syncProject(env_, identity());
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_FALSE(synced->Migrated);
  EXPECT_EQ(synced->Operations, Lines{"project \"shop\" is synced"});

  // Only the local Compose file is missing centrally: the central env file is kept.
  ASSERT_TRUE(base::remove_file(centralCompose()));
  ASSERT_TRUE(base::remove_file(localEnv()));
  auto half = syncProject(env_, identity());
  ASSERT_TRUE(half) << half.error().message();
  EXPECT_TRUE(half->Migrated);
  EXPECT_EQ(half->Operations, (Lines{"kept existing env at " + centralEnv(),
                                     "copied " + localCompose() + " to " + centralCompose()}));
}

TEST_F(ProjectMigrate, SyncFailures) {
  // No compose.yml: the resolution's message, nothing migrated.
  write(localEnv(), "A=1\n");
  auto noCompose = syncProject(env_, identity());
  ASSERT_FALSE(noCompose);
  EXPECT_EQ(noCompose.error().message(),
            "no Compose file in " + root_ +
                " (looked for compose.yaml, compose.yml, docker-compose.yml, docker-compose.yaml)");
  EXPECT_FALSE(base::exists(central_).value_or(true));

  // No env file anywhere.
  write(root_ + "/compose.yml", "services:\n  web: {}\n");
  ASSERT_TRUE(base::remove_file(localEnv()));
  auto noEnv = syncProject(env_, identity());
  ASSERT_FALSE(noEnv);
  EXPECT_EQ(noEnv.error().message().rfind("no qv env file for project \"shop\"", 0), 0u)
      << noEnv.error().message();

  // A checkout-local Compose file that conflicts with a different central one; the env pair
  // handled before it stays copied.
  write(localEnv(), "A=1\n");
  write(localCompose(), "services: {}\n");
  write(centralCompose(), "services: {other: {}}\n");
  // The central Compose file makes the configuration central for Compose, but the env file is
  // still local: legacy, and the Compose pair conflicts.
  auto conflict = syncProject(env_, identity());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), centralCompose() + " already exists and differs from " +
                                            localCompose() + " — use --force to replace it");
  EXPECT_EQ(read(centralEnv()), "A=1\n");
  EXPECT_EQ(read(centralCompose()), "services: {other: {}}\n");
}

}  // namespace
}  // namespace qv::project
