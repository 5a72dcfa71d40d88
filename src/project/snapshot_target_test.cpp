#include "project/snapshot_target.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qv::project {
namespace {

// The project "shop" at /src/shop with its fork "shop-fix" at /src/shop-fix; env files are read
// from `files`, and a missing one fails as the reader would.
struct Home {
  Home() {
    st_.databases["shop"] = {"shop", "shop", "pw", {}};
    st_.databases["shop_fix"] = {"shop_fix", "shop_fix", "pw2", {}};
    st_.forks["shop-fix"] =
        state::Fork{"shop-fix", "shop", "/src/shop-fix", "shop_fix", "/home/projects/shop-fix"};
    files_["/home/projects/shop/env"] = {{"DATABASE_URL", "postgres://shop:pw@localhost/shop"}};
    files_["/home/projects/shop-fix/env"] = {
        {"DATABASE_URL", "postgresql://shop_fix:pw2@localhost:5432/shop_fix"}};
  }

  Result<SnapshotTarget> target(const projectIdentity& identity, const std::string& dir) {
    auto projectEnv = [&]() -> Result<std::string> {
      ++projectEnvAsked_;
      return "/home/projects/" + identity.Name + "/env";
    };
    auto read = [&](const std::string& path) -> Result<std::map<std::string, std::string>> {
      auto it = files_.find(path);
      if (it == files_.end()) return base::fail("reading Quorvane env " + path + ": missing");
      return it->second;
    };
    return snapshotTarget(identity, st_, dir, projectEnv, read);
  }

  state::State st_;
  std::map<std::string, std::map<std::string, std::string>> files_;
  int projectEnvAsked_ = 0;
};

const projectIdentity shop_{"shop", "/src/shop", true};

TEST(SnapshotTarget, TheForkHoldingTheCheckoutOrElseTheProject) {
  Home home;
  struct Case {
    std::string name;
    projectIdentity identity;
    std::string dir;
    std::string database, fork;
    int projectEnvAsked;
  };
  const Case cases[] = {
      {"project root", shop_, "/src/shop", "shop", "", 1},
      {"no working directory", shop_, "", "shop", "", 1},
      {"fork worktree",
       {"shop", "/src/shop-fix", true},
       "/src/shop-fix/app",
       "shop_fix",
       "shop-fix",
       0},
      // The checkout's root is the project's, but the working directory lies in the fork.
      {"working directory in fork", shop_, "/src/shop-fix/app", "shop_fix", "shop-fix", 0},
      // A sibling whose name begins like the fork's path is not inside it.
      {"sibling path", {"shop", "/src/shop-fixed", true}, "/src/shop-fixed", "shop", "", 1},
      // A checkout of another project nested in the fork's worktree is not that fork.
      {"other project in fork",
       {"cart", "/src/shop-fix/cart", true},
       "/src/shop-fix/cart",
       "cart",
       "",
       1},
  };
  home.st_.databases["cart"] = {"cart", "cart", "pw3", {}};
  home.files_["/home/projects/cart/env"] = {{"DATABASE_URL", "postgres://cart:pw3@h/cart"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.projectEnvAsked_ = 0;
    auto t = home.target(c.identity, c.dir);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->record.name, c.database);
    EXPECT_EQ(t->forkID, c.fork);
    EXPECT_EQ(home.projectEnvAsked_, c.projectEnvAsked);
  }
}

TEST(SnapshotTarget, RefusesUnlessStateEnvFileAndURLAgree) {
  struct Case {
    std::string name;
    std::function<void(Home&)> arrange;
    projectIdentity identity;
    std::string want;
  };
  auto setURL = [](std::string url) {
    return [url](Home& t) { t.files_["/home/projects/shop/env"] = {{"DATABASE_URL", url}}; };
  };
  const Case cases[] = {
      {"no postgres",
       nullptr,
       {"shop", "/src/shop", false},
       "project \"shop\" does not declare resources.postgres: true in qv.yml"},
      {"two forks",
       [](Home& t) {
         t.st_.forks["shop-all"] = state::Fork{"shop-all", "shop", "/src", "shop_all", "/x"};
       },
       {"shop", "/src/shop-fix", true},
       "multiple Quorvane forks match this path (\"/src\" and \"/src/shop-fix\") — remove the "
       "stale fork before snapshotting"},
      {"untracked",
       [](Home& t) { t.st_.databases.erase("shop"); },
       {},
       "current project database \"shop\" is not tracked by Quorvane"},
      {"other user",
       [](Home& t) { t.st_.databases["shop"].user = "admin"; },
       {},
       "current project database \"shop\" uses unsupported user \"admin\""},
      {"env file missing",
       [](Home& t) { t.files_.clear(); },
       {},
       "reading Quorvane env /home/projects/shop/env: missing"},
      {"no DATABASE_URL",
       [](Home& t) {
         t.files_["/home/projects/shop/env"] = {{"APP_URL", "x"}};
       },
       {},
       "DATABASE_URL is not configured for this project"},
      {"empty DATABASE_URL", setURL(""), {}, "DATABASE_URL is not configured for this project"},
      {"bad URL",
       setURL("mysql://h/shop"),
       {},
       "invalid DATABASE_URL for current project: scheme must be postgres or postgresql"},
      {"other database",
       setURL("postgres://shop:pw@localhost/shop_fix"),
       {},
       "current project DATABASE_URL points to \"shop_fix\", but Quorvane state expects \"shop\" "
       "— refusing to replace either database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home fresh;
    if (c.arrange) c.arrange(fresh);
    const projectIdentity identity = c.identity.Name.empty() ? shop_ : c.identity;
    auto t = fresh.target(identity, identity.Path);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qv::project
