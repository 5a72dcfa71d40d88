// qv project migrate and qv project sync as a user runs them: exact report lines, final lines
// and JSON documents, from a checkout and through --path. Neither command needs the engine.
#include "base/files.hpp"
#include "base/json.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string_view>
#include <utility>

namespace qv::testing {
namespace {

// What a failed command prints on standard error: the parser's line and the entry's.
std::string failed(const std::string& message) {
  // For "x" the expected standard error is "Error: x\nx\n".
  return "Error: " + message + "\n" + message + "\n";
}

class ProjectMove : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both paths go through clean_path so the expected strings are built from the same normalised
    // form of the temporary directory that the messages contain.
    root_ = base::clean_path(dir_.path()) + "/shop";
    central_ = base::clean_path(dir_.path()) + "/qv/projects/shop";
    ASSERT_TRUE(base::make_dirs(root_ + "/src", 0755));
    // The qv.yml names the project "shop", which names the central directory and appears in every
    // message.
    writeFile(root_ + "/qv.yml", "project: shop\nresources:\n  postgres: true\n");
    writeFile(root_ + "/compose.yml", "services:\n  web:\n    image: busybox\n");
  }
  // qv run from `dir` (the checkout's subdirectory by default).
  RunResult qv(const std::vector<std::string>& args, std::string dir = "") {
    RunOptions o;
    o.env["QV_HOME"] = dir_.path() + "/qv";
    o.env["HOME"] = dir_.path();
    // Running from src by default makes qv find qv.yml in a parent of the working directory.
    o.dir = dir.empty() ? root_ + "/src" : dir;
    return runQv(args, o);
  }
  // The checkout-local files that migrate and sync copy into the central directory; .env.qv
  // becomes central env.
  void legacyFiles() {
    writeFile(root_ + "/.env.qv", "DATABASE_URL=postgres://shop:pw@db:5432/shop\n");
    writeFile(root_ + "/compose.qv.yml", "services:\n  web:\n    networks: [qv]\n");
  }
  // A path whose existence cannot be determined counts as absent.
  bool exists(const std::string& path) { return base::exists(path).value_or(false); }
  // The text with $ROOT and $CENTRAL replaced by the checkout and the central directory.
  std::string expand(std::string text) const {
    // Every occurrence of each placeholder is replaced: "$CENTRAL/env" becomes central_ + "/env".
    for (auto [word, value] : {std::pair{"$ROOT", root_}, std::pair{"$CENTRAL", central_}}) {
      for (size_t at; (at = text.find(word)) != std::string::npos;) {
        text.replace(at, std::string_view(word).size(), value);
      }
    }
    return text;
  }

  TempDir dir_;
  std::string root_, central_;
};

TEST_F(ProjectMove, MigrateReportsAndRecords) {
  legacyFiles();
  auto r = qv({"project", "migrate"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The copies come first, then the recorded path, then the final line.
  EXPECT_EQ(r.out, "copied " + root_ + "/.env.qv to " + central_ + "/env\n" + "copied " + root_ +
                       "/compose.qv.yml to " + central_ + "/compose.qv.yml\n" +
                       "recorded project \"shop\" active path as " + root_ + "\n" +
                       "Project 'shop' migrated to " + central_ + ".\n");
  EXPECT_EQ(readFile(central_ + "/env"), readFile(root_ + "/.env.qv"));
  struct stat st {};
  ASSERT_EQ(::stat((central_ + "/env").c_str(), &st), 0);
  // The central env file holds a database URL with a password and is created readable by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto state = base::parse_json(readFile(dir_.path() + "/qv/state.json"));
  ASSERT_EQ(state.error, "");
  // Migrate records both the checkout as active path and the central directory in state.json.
  EXPECT_EQ(state.value["projects"]["shop"]["active_path"], root_);
  EXPECT_EQ(state.value["projects"]["shop"]["config_dir"], central_);

  // Again with --json and removal: the document with its keys in order.
  auto again = qv({"project", "migrate", "--remove-local", "--json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, expand(R"({
    "project": "shop",
    "path": "$ROOT",
    "config_dir": "$CENTRAL",
    "env_file": "$CENTRAL/env",
    "compose_file": "$CENTRAL/compose.qv.yml",
    "dry_run": false,
    "removed_local": true,
    "operations": [
        "env already up to date at $CENTRAL/env",
        "compose.qv.yml already up to date at $CENTRAL/compose.qv.yml",
        "recorded project \"shop\" active path as $ROOT",
        "removed $ROOT/.env.qv",
        "removed $ROOT/compose.qv.yml"
    ]
}
)"));
  EXPECT_FALSE(exists(root_ + "/.env.qv"));
  EXPECT_FALSE(exists(root_ + "/compose.qv.yml"));
}

TEST_F(ProjectMove, MigrateDryRunAndRefusals) {
  legacyFiles();
  // --path from elsewhere; a dry run with removal changes nothing and says so.
  auto dry = qv({"project", "migrate", "--dry-run", "--remove-local", "--path", root_ + "/src"},
                dir_.path());
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "would copy " + root_ + "/.env.qv to " + central_ + "/env\n" + "would copy " +
                         root_ + "/compose.qv.yml to " + central_ + "/compose.qv.yml\n" +
                         "would record project \"shop\" active path as " + root_ + "\n" +
                         "would remove " + root_ + "/.env.qv\n" + "would remove " + root_ +
                         "/compose.qv.yml\n" + "Dry run complete for project 'shop'.\n");
  // A dry run creates neither the central directory nor state.json and keeps the local files.
  EXPECT_FALSE(exists(central_));
  EXPECT_FALSE(exists(dir_.path() + "/qv/state.json"));
  EXPECT_TRUE(exists(root_ + "/.env.qv"));

  auto dryJSON = qv({"project", "migrate", "--dry-run", "--remove-local", "--json"});
  ASSERT_EQ(dryJSON.code, 0) << dryJSON.err;
  auto doc = base::parse_json(dryJSON.out);
  ASSERT_EQ(doc.error, "") << dryJSON.out;
  EXPECT_EQ(doc.value["dry_run"], true);
  EXPECT_EQ(doc.value["removed_local"], true);
  // Five operations, the same as the five "would" lines printed above.
  EXPECT_EQ(doc.value["operations"].size(), 5u);

  // A central env file that differs: refused naming both files, nothing else done.
  ASSERT_TRUE(base::make_dirs(central_, 0755));
  writeFile(central_ + "/env", "DATABASE_URL=other\n");
  auto refused = qv({"project", "migrate", "--remove-local"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, failed(central_ + "/env already exists and differs from " + root_ +
                                "/.env.qv — use --force to replace it"));
  // The refusal comes before the compose copy: nothing is written and the local env file stays.
  EXPECT_FALSE(exists(central_ + "/compose.qv.yml"));
  EXPECT_TRUE(exists(root_ + "/.env.qv"));

  auto forced = qv({"project", "migrate", "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  // With --force the first line reports a replacement rather than a copy.
  EXPECT_EQ(forced.out.rfind("replaced " + central_ + "/env from " + root_ + "/.env.qv\n", 0), 0u)
      << forced.out;
  EXPECT_EQ(readFile(central_ + "/env"), readFile(root_ + "/.env.qv"));

  // Outside a project, and a project without any env file.
  auto outside = qv({"project", "migrate"}, dir_.path());
  EXPECT_EQ(outside.code, 1);
  // The temporary directory and its parents have no qv.yml, and the message names the cleaned
  // path.
  EXPECT_EQ(outside.err, failed("no qv.yml in " + base::clean_path(dir_.path()) +
                                " or its parents — is this a qv project?"));
  ASSERT_TRUE(base::remove_file(central_ + "/env"));
  ASSERT_TRUE(base::remove_file(root_ + "/.env.qv"));
  // With neither env file present migrate has nothing to do, even though compose.qv.yml remains.
  auto nothing = qv({"project", "migrate"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err, failed("no .env.qv in " + root_ + " and no central env file at " +
                                central_ + "/env — nothing to migrate"));
}

TEST_F(ProjectMove, Sync) {
  legacyFiles();
  auto legacy = qv({"project", "sync"});
  ASSERT_EQ(legacy.code, 0) << legacy.err;
  EXPECT_EQ(legacy.err, "");
  EXPECT_EQ(legacy.out, "copied " + root_ + "/.env.qv to " + central_ + "/env\n" + "copied " +
                            root_ + "/compose.qv.yml to " + central_ + "/compose.qv.yml\n" +
                            "Project 'shop' is synced for " + root_ + ".\n");
  EXPECT_TRUE(exists(root_ + "/.env.qv"));
  // Sync copies but records no active path and keeps the local files.
  EXPECT_FALSE(exists(dir_.path() + "/qv/state.json")) << "sync records no active path";

  // Once the central files match, sync reports it is synced, with migrated false and a single
  // operation.
  auto synced = qv({"project", "sync", "--json"});
  ASSERT_EQ(synced.code, 0) << synced.err;
  EXPECT_EQ(synced.err, "");
  EXPECT_EQ(synced.out, expand(R"({
    "project": "shop",
    "path": "$ROOT",
    "config_dir": "$CENTRAL",
    "env_file": "$CENTRAL/env",
    "compose_file": "$CENTRAL/compose.qv.yml",
    "migrated": false,
    "operations": [
        "project \"shop\" is synced"
    ]
}
)"));
  auto plain = qv({"project", "sync"});
  EXPECT_EQ(plain.out, "project \"shop\" is synced\nProject 'shop' is synced for " + root_ + ".\n");

  // A conflicting checkout-local file stops the sync.
  writeFile(root_ + "/compose.qv.yml", "services: {}\n");
  ASSERT_TRUE(base::remove_file(central_ + "/env"));
  // Even though the env copy is pending again, standard output stays empty: the compose conflict
  // stops the command before it reports any copy.
  auto conflict = qv({"project", "sync"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_EQ(conflict.out, "");
  EXPECT_EQ(conflict.err, failed(central_ + "/compose.qv.yml already exists and differs from " +
                                 root_ + "/compose.qv.yml — use --force to replace it"));

  ASSERT_TRUE(base::remove_file(root_ + "/compose.yml"));
  auto noCompose = qv({"project", "sync"});
  EXPECT_EQ(noCompose.code, 1);
  // With no Compose file the message lists the four names looked for.
  EXPECT_EQ(noCompose.err, failed("no Compose file in " + root_ +
                                  " (looked for compose.yaml, compose.yml, docker-compose.yml, "
                                  "docker-compose.yaml)"));
}

// A checkout's .env.qv that links to a file of the user's, or that is a device, is never
// imported into the central env file: sync and migrate refuse it and write nothing.
TEST_F(ProjectMove, HostileEnvFileIsRefused) {
  writeFile(dir_.path() + "/secret", "AWS_SECRET=hunter2\n");
  // A user's file and a device both reach .env.qv only through a symbolic link, so both rounds
  // expect the same refusal.
  for (const std::string& target : {dir_.path() + "/secret", std::string("/dev/zero")}) {
    ::unlink((root_ + "/.env.qv").c_str());
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/.env.qv").c_str()), 0);
    const std::string message =
        "open " + root_ + "/.env.qv: is a symbolic link, not a regular file";
    auto sync = qv({"project", "sync"});
    EXPECT_EQ(sync.code, 1) << target;
    EXPECT_EQ(sync.err, failed(message)) << target;
    auto migrate = qv({"project", "migrate"});
    EXPECT_EQ(migrate.code, 1) << target;
    // Migrate adds "reading <path>: " in front of the message sync gives.
    EXPECT_EQ(migrate.err, failed("reading " + root_ + "/.env.qv: " + message)) << target;
    // In neither round is a central env file created.
    EXPECT_FALSE(exists(central_ + "/env")) << target;
  }
}

}  // namespace
}  // namespace qv::testing
