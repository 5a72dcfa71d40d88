#include "project/resolve.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace qv::project {
namespace {

namespace fs = std::filesystem;

// A temporary directory holding a home directory (QV_HOME) and checkouts; the working
// directory is restored afterwards.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::make("qv-resolve-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmp_ = std::move(*tmp);
    dir_ = tmp_.path();
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::make_dirs(home_, 0755));
    env_ = base::mapEnvironment({{"QV_HOME", home_}});
    char buf[4096];
    cwd_ = ::getcwd(buf, sizeof buf);
  }
  void TearDown() override { EXPECT_EQ(::chdir(cwd_.c_str()), 0); }
  void write(const std::string& rel, const std::string& text) {
    std::string path = dir_ + "/" + rel;
    ASSERT_TRUE(base::make_dirs(base::dir_name(path), 0755));
    ASSERT_TRUE(base::write_file(path, text, 0644));
  }
  base::TempDir tmp_;
  std::string dir_, home_, cwd_;
  base::Getenv env_;  // the home is QV_HOME
};

TEST_F(Workspace, IdentityIsTheNearestQVYAMLAbove) {
  write("shop/qv.yml", "project: shop\nresources:\n  postgres: true\n");
  ASSERT_TRUE(base::make_dirs(dir_ + "/shop/src/deep", 0755));

  auto fromSub = resolveProjectIdentity(dir_ + "/shop/src/deep/../deep");
  ASSERT_TRUE(fromSub) << fromSub.error().message();
  EXPECT_EQ(fromSub->Name, "shop");
  EXPECT_EQ(fromSub->Path, dir_ + "/shop");
  EXPECT_TRUE(fromSub->Postgres);

  // Without --path the working directory is the start.
  ASSERT_EQ(::chdir((dir_ + "/shop/src").c_str()), 0);
  auto fromCwd = resolveProjectIdentity("");
  ASSERT_TRUE(fromCwd);
  EXPECT_EQ(fromCwd->Path, dir_ + "/shop");
  // A relative --path is taken from the working directory.
  auto relative = resolveProjectIdentity("deep");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->Path, dir_ + "/shop");
}

TEST_F(Workspace, IdentityErrors) {
  write("shop/qv.yml", "project: shop\n");
  write("shop/sub/qv.yml", "hostname: x\n");
  write("bad/qv.yml", "project: [\n");
  ASSERT_TRUE(base::make_dirs(dir_ + "/none", 0755));
  struct Case {
    std::string start;
    std::string message;
  } cases[] = {
      // A nameless qv.yml stops the search even though the parent has a good one.
      {dir_ + "/shop/sub", "no qv.yml in " + dir_ + "/shop/sub — is this a qv project?"},
      {dir_ + "/none", "no qv.yml in " + dir_ + "/none or its parents — is this a qv project?"},
  };
  for (const auto& c : cases) {
    auto r = resolveProjectIdentity(c.start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto bad = resolveProjectIdentity(dir_ + "/bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parsing qv.yml: ", 0), 0u) << bad.error().message();
}

TEST_F(Workspace, ConfigFilesInTheirFixedOrderAndTheLegacyMark) {
  const std::string root = dir_ + "/shop";
  const std::string central = home_ + "/projects/shop";
  struct Case {
    std::vector<std::string> files;  // relative to dir_; "H/..." relative to the home
    std::vector<std::string> compose;
    std::string env;
    bool legacy;
  } cases[] = {
      {{"H/env"}, {root + "/compose.yml"}, central + "/env", false},
      {{"H/env", "H/compose.qv.yml", "shop/compose.qv.yml"},
       {root + "/compose.yml", central + "/compose.qv.yml"},
       central + "/env",
       false},
      {{"H/env", "shop/compose.qv.yml", "shop/compose.local.yml"},
       {root + "/compose.yml", root + "/compose.qv.yml", root + "/compose.local.yml"},
       central + "/env",
       true},
      {{"shop/.env.qv", "H/compose.qv.yml", "shop/compose.dev.yml"},
       {root + "/compose.yml", central + "/compose.qv.yml", root + "/compose.dev.yml"},
       root + "/.env.qv",
       true},
      {{"H/env", "H/.env.qv", "shop/.env.qv", "shop/compose.local.yml", "shop/compose.dev.yml",
        "H/compose.qv.yml"},
       {root + "/compose.yml", central + "/compose.qv.yml", root + "/compose.dev.yml",
        root + "/compose.local.yml"},
       central + "/env",
       false},
      // The override goes right after the base file, before everything qv adds.
      {{"H/env", "H/compose.qv.yml", "shop/compose.override.yml", "shop/compose.local.yml"},
       {root + "/compose.yml", root + "/compose.override.yml", central + "/compose.qv.yml",
        root + "/compose.local.yml"},
       central + "/env",
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::remove_all(central);
    write("shop/qv.yml", "project: shop\n");
    write("shop/compose.yml", "services: {}\n");
    for (const auto& f : c.files) {
      if (f.rfind("H/", 0) == 0) {
        write("home/projects/shop/" + f.substr(2), "x\n");
      } else {
        write(f, "x\n");
      }
    }
    auto cfg = resolveProjectConfig(env_, root + "/sub/..");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Name, "shop");
    EXPECT_EQ(cfg->Path, root);
    EXPECT_EQ(cfg->ComposeFiles, c.compose);
    EXPECT_EQ(cfg->EnvFile, c.env);
    EXPECT_EQ(cfg->LegacyConfig, c.legacy);
  }
}

// The base and override files as Compose 2.26 and 2.40 pick them when run without -f in the
// directory (checked on both): the first base name present, and the first override name present
// whatever the base is called.
TEST_F(Workspace, ComposeFilesFoundAsComposeFindsThem) {
  const std::string root = dir_ + "/shop";
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> want;
  } cases[] = {
      {{"docker-compose.yml"}, {"docker-compose.yml"}},
      {{"docker-compose.yaml"}, {"docker-compose.yaml"}},
      {{"compose.yaml"}, {"compose.yaml"}},
      {{"compose.yml", "compose.yaml", "docker-compose.yml"}, {"compose.yaml"}},
      {{"compose.yml", "docker-compose.yaml", "docker-compose.yml"}, {"compose.yml"}},
      {{"docker-compose.yaml", "docker-compose.yml"}, {"docker-compose.yml"}},
      {{"docker-compose.yml", "docker-compose.override.yml"},
       {"docker-compose.yml", "docker-compose.override.yml"}},
      {{"docker-compose.yml", "compose.override.yml"},
       {"docker-compose.yml", "compose.override.yml"}},
      {{"compose.yaml", "docker-compose.override.yaml"},
       {"compose.yaml", "docker-compose.override.yaml"}},
      {{"compose.yml", "compose.override.yaml", "compose.override.yml"},
       {"compose.yml", "compose.override.yml"}},
      {{"compose.yml", "docker-compose.override.yml", "compose.override.yaml"},
       {"compose.yml", "compose.override.yaml"}},
      {{"compose.yml", "docker-compose.override.yaml", "docker-compose.override.yml"},
       {"compose.yml", "docker-compose.override.yml"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    for (const auto& f : c.present) write("shop/" + f, "services: {}\n");
    auto files = checkoutComposeFiles(root);
    ASSERT_TRUE(files) << files.error().message();
    std::vector<std::string> want;
    for (const auto& f : c.want) want.push_back(root + "/" + f);
    EXPECT_EQ(*files, want) << c.present[0];
  }

  // An override alone is no project: Compose reads it only beside a base file.
  fs::remove_all(root);
  write("shop/compose.override.yml", "services: {}\n");
  auto none = checkoutComposeFiles(root);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no Compose file in " + root +
                " (looked for compose.yaml, compose.yml, docker-compose.yml, docker-compose.yaml)");
}

// What a hostile checkout may put where qv expects its files: each is refused with a message
// that names the file, before anything reads it or hands it to Compose.
TEST_F(Workspace, CheckoutFilesThatAreNotSmallRegularFilesAreRefused) {
  const std::string root = dir_ + "/shop";
  struct Case {
    std::string file;  // made a link to `target`, or a fifo when target is empty
    std::string target;
    bool centralEnv;      // the central env file exists, so .env.qv is not used
    std::string message;  // empty: resolves
  } cases[] = {
      {"compose.yml", "/dev/zero", true,
       "open " + root + "/compose.yml: is a symbolic link, not a regular file"},
      // compose.yaml comes before the checkout's regular compose.yml.
      {"compose.yaml", dir_ + "/elsewhere", true,
       "open " + root + "/compose.yaml: is a symbolic link, not a regular file"},
      {"compose.override.yml", "", true,
       "open " + root + "/compose.override.yml: not a regular file"},
      {"compose.local.yml", "/etc/passwd", true,
       "open " + root + "/compose.local.yml: is a symbolic link, not a regular file"},
      {".env.qv", "/etc/passwd", false,
       "open " + root + "/.env.qv: is a symbolic link, not a regular file"},
      // The checkout's .env.qv plays no part while the central env file exists.
      {".env.qv", "/etc/passwd", true, ""},
      {"qv.yml", "/dev/zero", true,
       "reading qv.yml: open " + root + "/qv.yml: is a symbolic link, not a regular file"},
      {"qv.yml", dir_ + "/elsewhere/new-file", true,
       "reading qv.yml: open " + root + "/qv.yml: is a symbolic link, not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::remove_all(home_ + "/projects");
    write("shop/qv.yml", "project: shop\n");
    write("shop/compose.yml", "services: {}\n");
    if (c.centralEnv) write("home/projects/shop/env", "A=1\n");
    const std::string path = root + "/" + c.file;
    ::unlink(path.c_str());
    if (c.target.empty()) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
    }
    auto cfg = resolveProjectConfig(env_, root);
    if (c.message.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg) << c.file;
      EXPECT_EQ(cfg.error().message(), c.message);
    }
  }
  EXPECT_FALSE(*base::exists(dir_ + "/elsewhere"));

  fs::remove_all(root);
  write("shop/qv.yml", "project: shop\n");
  write("shop/compose.yml", "services: {}\n#" + std::string(base::kMaxFileSize, 'x') + "\n");
  write("home/projects/shop/env", "A=1\n");
  auto big = resolveProjectConfig(env_, root);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read " + root + "/compose.yml: larger than 1 MiB");
}

TEST_F(Workspace, ConfigErrors) {
  const std::string root = dir_ + "/shop";
  projectIdentity id{"shop", root, false};
  ASSERT_TRUE(base::make_dirs(root, 0755));
  auto noCompose = resolveProjectConfigForIdentity(env_, id);
  ASSERT_FALSE(noCompose);
  EXPECT_EQ(noCompose.error().message(),
            "no Compose file in " + root +
                " (looked for compose.yaml, compose.yml, docker-compose.yml, docker-compose.yaml)");
  EXPECT_TRUE(noCompose.error().is(base::Errc::not_found));

  write("shop/compose.yml", "services: {}\n");
  auto noEnv = resolveProjectConfigForIdentity(env_, id);
  ASSERT_FALSE(noEnv);
  EXPECT_EQ(noEnv.error().message(),
            "no qv env file for project \"shop\" — expected " + home_ + "/projects/shop/env or " +
                root +
                "/.env.qv. Run 'qv project migrate' to move checkout-local config into "
                "~/.config/qv");

  // A name that breaks the project name rule fails at the first path built from it.
  auto badName = resolveProjectConfigForIdentity(env_, {"..", root, false});
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message(),
            "resolving project compose path: invalid project name \"..\"");
}

TEST_F(Workspace, LegacyWarningOnlyForLegacyAndNotWithJSON) {
  projectConfig legacy{"shop", "/w/shop", {}, "/w/shop/.env.qv", true};
  std::ostringstream text, json, central;
  warnLegacyProjectConfig(legacy, false, text);
  warnLegacyProjectConfig(legacy, true, json);
  legacy.LegacyConfig = false;
  warnLegacyProjectConfig(legacy, false, central);
  EXPECT_EQ(text.str(),
            "This project uses the old checkout-local Quorvane layout. Run 'qv project migrate "
            "--path /w/shop' to move generated config into ~/.config/qv/projects/shop/.\n");
  EXPECT_EQ(json.str(), "");
  EXPECT_EQ(central.str(), "");
}

TEST(PathContains, Table) {
  struct Case {
    const char* base;
    const char* target;
    bool inside;
  } cases[] = {
      {"/w/fork", "/w/fork", true},
      {"/w/fork", "/w/fork/src/x", true},
      {"/w/fork/", "/w/fork", true},
      {"/w/fork", "/w/fork-2", false},
      {"/w/fork", "/w/forks/a", false},
      {"/w/fork", "/w", false},
      {"/w/fork", "/w/fork/../x", false},
      {"/w/fork/a/..", "/w/fork/b", true},
      {"/", "/anything", true},
      {"/w", "w", false},
      {"w", "w/x", true},
      {".", "x", true},
      {".", "../x", false},
      {"../a", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathContains(c.base, c.target), c.inside) << c.base << " " << c.target;
  }
}

TEST_F(Workspace, EnvFileLinesAreTakenAsWritten) {
  write("env",
        "# Generated\n"
        "A=1\n"
        " B = two \n"
        "#C=commented\n"
        "D=\"quoted\"\n"
        "E=x=y\r\n"
        "no equals here\n"
        "\n"
        "A=again\n"
        "F=\n"
        "G=$A\n"
        "LAST=no newline");
  auto vars = readEnvFile(dir_ + "/env");
  ASSERT_TRUE(vars) << vars.error().message();
  EXPECT_EQ(*vars, (std::map<std::string, std::string>{{"A", "again"},
                                                       {" B ", " two "},
                                                       {"#C", "commented"},
                                                       {"D", "\"quoted\""},
                                                       {"E", "x=y"},
                                                       {"F", ""},
                                                       {"G", "$A"},
                                                       {"LAST", "no newline"}}));

  auto missing = readEnvFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("reading Quorvane env file: open " + dir_ + "/nope", 0),
            0u)
      << missing.error().message();

  // The longest line that fits is 64 KiB including its line end; one byte more is refused.
  write("long", "K=" + std::string(65536 - 3, 'v') + "\nN=1\n");
  auto fits = readEnvFile(dir_ + "/long");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ((*fits)["K"].size(), 65536u - 3);
  EXPECT_EQ((*fits)["N"], "1");
  write("toolong", "N=1\nK=" + std::string(65536 - 2, 'v') + "\n");
  EXPECT_FALSE(readEnvFile(dir_ + "/toolong"));
}

TEST_F(Workspace, CurrentEnvPicksTheForkThatHoldsTheDirectory) {
  state::State s;
  s.forks["feat"] = {"feat", "shop", dir_ + "/wt/feat", "feat", home_ + "/projects/feat", "",
                     {},     {}};
  s.forks["inner"] = {"inner", "shop", dir_ + "/wt/feat/nested/inner", "inner", "/cfg/inner", "",
                      {},      {}};
  // Another project's fork, whose worktree holds a checkout of shop.
  s.forks["blog-x"] = {"blog-x", "blog", dir_ + "/wt/blog", "blog_x", "/cfg/blog-x", "", {}, {}};
  {
    auto held = state::Manager{home_ + "/state.json", home_ + "/state.json.lock"}.Read();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->write(s));
  }
  struct Case {
    std::string root;
    std::string pathFlag;
    std::string env;
    std::string fork;
    std::string project = "shop";
  } cases[] = {
      {dir_ + "/wt/feat", "", home_ + "/projects/feat/env", "feat"},
      {dir_ + "/wt/feat", dir_ + "/wt/feat/src", home_ + "/projects/feat/env", "feat"},
      {dir_ + "/wt/feat/nested/inner", "", "/cfg/inner/env", "inner"},
      {dir_ + "/wt/feat-2", "", home_ + "/projects/shop/env", ""},
      // The start directory counts too: a qv.yml above the fork's worktree.
      {dir_ + "/wt", dir_ + "/wt/feat/x", home_ + "/projects/feat/env", "feat"},
      {dir_ + "/main", dir_ + "/main", home_ + "/projects/shop/env", ""},
      // Nested checkouts: the fork must be one of the project found, not of the outer one.
      {dir_ + "/wt/blog/vendor/shop", "", home_ + "/projects/shop/env", ""},
      {dir_ + "/wt/blog", dir_ + "/wt/blog/vendor/shop/x", "/cfg/blog-x/env", "blog-x", "blog"},
      {dir_ + "/wt/feat/nested/blog", "", home_ + "/projects/blog/env", "", "blog"},
  };
  for (const auto& c : cases) {
    auto env = currentProjectEnv(env_, {c.project, c.root, true},
                                 c.pathFlag.empty() ? c.root : c.pathFlag);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->envFile, c.env) << c.root;
    EXPECT_EQ(env->forkID, c.fork) << c.root;
  }
}

// db snapshot refuses when more than one fork holds the directory: only forks of the project
// found count, so an outer project's fork around a nested checkout is never among them.
TEST(ForksHolding, OnlyForksOfTheProjectFound) {
  state::State s;
  s.forks["a"] = {"a", "shop", "/w/a", "a", "/cfg/a", "", {}, {}};
  s.forks["a-deeper"] = {"a-deeper", "shop", "/w/a/sub", "a_deeper", "/cfg/b", "", {}, {}};
  s.forks["outer"] = {"outer", "blog", "/w", "outer", "/cfg/outer", "", {}, {}};
  auto ids = [&](const projectIdentity& identity, const std::string& start) {
    std::vector<std::string> out;
    for (const auto& held : forksHolding(s, identity, start)) out.push_back(held.id);
    return out;
  };
  EXPECT_EQ(ids({"shop", "/w/a/sub", true}, ""), (std::vector<std::string>{"a", "a-deeper"}));
  EXPECT_EQ(ids({"shop", "/w/main", true}, ""), std::vector<std::string>{});
  EXPECT_EQ(ids({"shop", "/w/main", true}, "/w/a/x"), std::vector<std::string>{"a"});
  EXPECT_EQ(ids({"blog", "/w", true}, "/w/a/sub"), std::vector<std::string>{"outer"});
}

TEST_F(Workspace, ProjectRecordRoundTripAndDryRun) {
  projectIdentity id{"shop", dir_ + "/shop", false};
  auto none = readProjectRecord(env_, "shop");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto dry = recordProjectActivePath(env_, id, "/cfg", true);
  ASSERT_TRUE(dry);
  EXPECT_EQ(*dry, "would record project \"shop\" active path as " + dir_ + "/shop");
  EXPECT_FALSE(*base::exists(home_ + "/state.json"));

  auto line = recordProjectActivePath(env_, id, "/cfg", false);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "recorded project \"shop\" active path as " + dir_ + "/shop");
  auto rec = readProjectRecord(env_, "shop");
  ASSERT_TRUE(rec && rec->has_value());
  EXPECT_EQ((*rec)->name, "shop");
  EXPECT_EQ((*rec)->active_path, dir_ + "/shop");
  EXPECT_EQ((*rec)->config_dir, "/cfg");
  EXPECT_TRUE((*rec)->updated_at.set);

  // A state file that cannot be parsed fails both with the read context.
  write("home/state.json", "{");
  auto broken = readProjectRecord(env_, "shop");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("reading state: parsing state file: ", 0), 0u);
  EXPECT_FALSE(recordProjectActivePath(env_, id, "/cfg", false));
}

TEST(LoadBalancerUp, AnyStatusButDownCounts) {
  auto with = [](const char* status) {
    return std::vector<dockercompose::ServiceStatus>{{"db", "running", "", "healthy"},
                                                     {"lb", "", "", status}};
  };
  EXPECT_TRUE(loadBalancerUp(with("healthy")));
  EXPECT_TRUE(loadBalancerUp(with("starting")));
  EXPECT_TRUE(loadBalancerUp(with("unhealthy")));
  EXPECT_FALSE(loadBalancerUp(with("down")));
  EXPECT_FALSE(loadBalancerUp({{"db", "running", "", "healthy"}}));
}

}  // namespace
}  // namespace qv::project
