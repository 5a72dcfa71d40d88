/*
 * Tests the legacy migration. The text rewriters are checked against tables of input and expected
 * output. The file steps run on real files in a fresh temporary directory per test: renaming and
 * rewriting generated project files with their modes, converting lone declarations, moving state
 * paths, and comparing file systems. It also covers reading the legacy administrator's settings
 * from a mapped environment.
 */
#include "legacy/migrate.hpp"

#include "base/files.hpp"
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::legacy {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place and creates the directory with a unique name.
    std::string tmpl = (fs::temp_directory_path() / "qv-legacy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Removes the whole tree, ignoring errors so the destructor never throws.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates missing parent directories first. The chmod after writing sets the exact mode whatever
// the process umask.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // An assertion in a helper returns only from the helper, not from the calling test.
  ASSERT_TRUE(base::write_file(path, text, mode));
  ::chmod(path.c_str(), mode);
}

std::string get(const std::string& path) {
  auto r = base::read_file(path);
  // A failed read yields its message in angle brackets, so the mismatch appears in the
  // expectation's output.
  return r ? *r : "<" + r.error().message() + ">";
}

TEST(RewriteLegacyText, OnePassFirstPairWins) {
  // L is the legacy home and N the home it is renamed to.
  const std::string L = "/h/.config/kelvo";
  const std::string N = "/h/.config/qv";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // The legacy home's path is taken whole, before its own "kelvo" could be.
      {"env_file:\n  - /h/.config/kelvo/projects/shop/env\n",
       "env_file:\n  - /h/.config/qv/projects/shop/env\n"},
      {"-f compose.kelvo.yml", "-f compose.qv.yml"},
      {"Host(`shop.kelvo.test`)", "Host(`shop.qv.test`)"},
      {"KELVO_URL=http://sms:8080", "QV_URL=http://sms:8080"},
      // Replaced text is not scanned again, and upper case only counts in KELVO_.
      {"KELVO_KELVO_ KELVO Kelvo", "QV_QV_ KELVO Kelvo"},
      // A project whose name holds "kelvo" keeps it everywhere but in the host's label.
      {"DATABASE_URL=postgres://kelvo-site:pw@db:5432/kelvo_site?sslmode=disable\n"
       "S3_BUCKET=kelvo-site\nAPP_URL=https://kelvo-site.kelvo.test\n"
       "SMTP_FROM=hello@kelvo-site.kelvo.test\n",
       "DATABASE_URL=postgres://kelvo-site:pw@db:5432/kelvo_site?sslmode=disable\n"
       "S3_BUCKET=kelvo-site\nAPP_URL=https://kelvo-site.qv.test\n"
       "SMTP_FROM=hello@kelvo-site.qv.test\n"},
      {"/h/.config/kelvo/projects/kelvo-site/env", "/h/.config/qv/projects/kelvo-site/env"},
      // A path outside the legacy home is not the legacy home.
      {"/h/.config/kelvo-old/x", "/h/.config/kelvo-old/x"},
      {"kelvo", "kelvo"},
      {"", ""},
  };
  // Every case runs against the same pair of homes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewriteLegacyText(c.in, L, N), c.want);
  }
}

// Only the network's own places may change; services, images, routers, paths and aliases named
// kelvo must survive.
TEST(RewriteLegacyNetwork, OnlyTheNetworkBecomesQv) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // The legacy generator's override for a project named kelvo-site with a service kelvo.
      {"services:\n"
       "  kelvo:\n"
       "    image: kelvo:latest\n"
       "    env_file:\n"
       "      - /h/projects/kelvo-site/env\n"
       "    networks:\n"
       "      - kelvo\n"
       "    labels:\n"
       "      - \"traefik.enable=true\"\n"
       "      - \"traefik.docker.network=kelvo\"\n"
       "      - \"traefik.http.routers.kelvo-site-kelvo.rule=Host(`kelvo-site.qv.test`)\"\n"
       "      - \"traefik.http.routers.kelvo-site-kelvo.service=kelvo-site-kelvo\"\n"
       "networks:\n"
       "  kelvo:\n"
       "    external: true\n",
       "services:\n"
       "  kelvo:\n"
       "    image: kelvo:latest\n"
       "    env_file:\n"
       "      - /h/projects/kelvo-site/env\n"
       "    networks:\n"
       "      - qv\n"
       "    labels:\n"
       "      - \"traefik.enable=true\"\n"
       "      - \"traefik.docker.network=qv\"\n"
       "      - \"traefik.http.routers.kelvo-site-kelvo.rule=Host(`kelvo-site.qv.test`)\"\n"
       "      - \"traefik.http.routers.kelvo-site-kelvo.service=kelvo-site-kelvo\"\n"
       "networks:\n"
       "  qv:\n"
       "    external: true\n"},
      // Other spellings of the same places: quoted, a list at its key's indent, flow style, a
      // mapping of networks, a declared name, a single-quoted label.
      {"services:\n  web:\n    networks:\n    - \"kelvo\"\n",
       "services:\n  web:\n    networks:\n    - \"qv\"\n"},
      {"services:\n  web:\n    networks: [default, kelvo]\n",
       "services:\n  web:\n    networks: [default, qv]\n"},
      {"services:\n  web:\n    networks:\n      kelvo:\n        aliases: [kelvo]\n",
       "services:\n  web:\n    networks:\n      qv:\n        aliases: [kelvo]\n"},
      {"networks:\n  kelvo:\n    name: kelvo\n    external: true\n",
       "networks:\n  qv:\n    name: qv\n    external: true\n"},
      {"    labels:\n      - 'traefik.docker.network=kelvo'\n",
       "    labels:\n      - 'traefik.docker.network=qv'\n"},
      // Not the network: other keys, other lists, longer names, comments.
      {"services:\n  kelvo-site:\n    networks:\n      - kelvo-site\n    command: [kelvo]\n"
       "# networks: kelvo\nx:\n  - kelvo\n",
       "services:\n  kelvo-site:\n    networks:\n      - kelvo-site\n    command: [kelvo]\n"
       "# networks: kelvo\nx:\n  - kelvo\n"},
      {"labels:\n  - \"traefik.docker.network=kelvo-site\"\n",
       "labels:\n  - \"traefik.docker.network=kelvo-site\"\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewriteLegacyNetwork(c.in), c.want);
  }
}

// Sets up a shop project with a compose file and an env file, a project holding both compose
// names, a deep plain file and a link.
TEST(MigrateGeneratedProjectConfig, RenamesRewritesAndKeepsModes) {
  TempDir dir;
  const std::string L = dir.file("kelvo");
  const std::string N = dir.file("qv");
  // The compose file mentions the legacy home's path and lists the legacy network, so both
  // rewrites must show in the result.
  put(N + "/projects/shop/compose.kelvo.yml", "services:\n  web:\n    env_file:\n      - " + L +
                                                  "/projects/shop/env\n    networks:\n"
                                                  "      - kelvo\n");
  put(N + "/projects/shop/env", "KELVO_URL=http://sms:8080\nAPP_URL=https://shop.kelvo.test\n",
      0600);
  // An existing compose.qv.yml beside the legacy one is overwritten and keeps its own mode.
  put(N + "/projects/both/compose.kelvo.yml", "x: kelvo\n", 0600);
  put(N + "/projects/both/compose.qv.yml", "old\n", 0640);
  // A plain "kelvo" in a nested non-YAML file matches no pair, and shows that the walk recurses
  // without altering it.
  put(N + "/projects/deep/a/b/notes", "kelvo\n");
  // A link is not a regular file to the walk, so it must still be a link afterwards.
  fs::create_symlink(N + "/projects/shop/env", N + "/projects/shop/link");

  // L never exists here; it is used only as text to replace.
  ASSERT_TRUE(migrateGeneratedProjectConfig(L, N));

  EXPECT_FALSE(fs::exists(N + "/projects/shop/compose.kelvo.yml"));
  EXPECT_EQ(get(N + "/projects/shop/compose.qv.yml"), "services:\n  web:\n    env_file:\n      - " +
                                                          N +
                                                          "/projects/shop/env\n    networks:\n"
                                                          "      - qv\n");
  EXPECT_EQ(get(N + "/projects/shop/env"),
            "QV_URL=http://sms:8080\nAPP_URL=https://shop.qv.test\n");
  EXPECT_EQ(fs::status(N + "/projects/shop/env").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  // The renamed file keeps the mode of the file it came from.
  EXPECT_EQ(fs::status(N + "/projects/shop/compose.qv.yml").permissions() & fs::perms::mask,
            fs::perms(0644));
  // The content written under compose.qv.yml is the legacy file's, whose "x: kelvo" is neither a
  // path nor a network.
  EXPECT_EQ(get(N + "/projects/both/compose.qv.yml"), "x: kelvo\n");
  EXPECT_EQ(fs::status(N + "/projects/both/compose.qv.yml").permissions() & fs::perms::mask,
            fs::perms(0640));
  EXPECT_FALSE(fs::exists(N + "/projects/both/compose.kelvo.yml"));
  EXPECT_EQ(get(N + "/projects/deep/a/b/notes"), "kelvo\n");
  EXPECT_TRUE(fs::is_symlink(N + "/projects/shop/link"));
}

TEST(MigrateGeneratedProjectConfig, NoProjectsDirectoryIsNothingToDo) {
  TempDir dir;
  // A home without projects/ succeeds without creating anything.
  EXPECT_TRUE(migrateGeneratedProjectConfig(dir.file("kelvo"), dir.path()));
}

TEST(MigrateProjectDeclaration, ConvertsOnlyALoneKelvoYml) {
  TempDir dir;
  const std::string alone = dir.file("alone");
  put(alone + "/kelvo.yml", "project: shop\nhostname: shop.kelvo.test\nnote: kelvo\n");
  EXPECT_TRUE(migrateProjectDeclaration(alone));
  EXPECT_FALSE(fs::exists(alone + "/kelvo.yml"));
  // Only host names change in the declaration.
  EXPECT_EQ(get(alone + "/qv.yml"), "project: shop\nhostname: shop.qv.test\nnote: kelvo\n");

  const std::string both = dir.file("both");
  put(both + "/kelvo.yml", "hostname: a.kelvo.test\n");
  put(both + "/qv.yml", "hostname: b.qv.test\n");
  // With both files present nothing is converted, and each keeps its text.
  EXPECT_FALSE(migrateProjectDeclaration(both));
  EXPECT_EQ(get(both + "/kelvo.yml"), "hostname: a.kelvo.test\n");
  EXPECT_EQ(get(both + "/qv.yml"), "hostname: b.qv.test\n");

  // An empty path and a checkout that does not exist both report no conversion.
  EXPECT_FALSE(migrateProjectDeclaration(""));
  EXPECT_FALSE(migrateProjectDeclaration(dir.file("gone")));

  // A checkout that cannot be written to stays as it was (root may write anywhere).
  if (::geteuid() != 0) {
    const std::string locked = dir.file("locked");
    put(locked + "/kelvo.yml", "hostname: c.kelvo.test\n");
    ::chmod(locked.c_str(), 0555);
    EXPECT_FALSE(migrateProjectDeclaration(locked));
    ::chmod(locked.c_str(), 0755);
    EXPECT_TRUE(fs::exists(locked + "/kelvo.yml"));
    EXPECT_FALSE(fs::exists(locked + "/qv.yml"));
  }
}

TEST(MigrateStatePaths, MovesConfigDirsAndConvertsCheckouts) {
  TempDir dir;
  const std::string L = dir.file("kelvo");
  const std::string N = dir.file("qv");
  const std::string checkout = dir.file("src/shop");
  put(checkout + "/kelvo.yml", "hostname: shop.kelvo.test\n");

  state::State s = state::DefaultState();
  s.databases["shop"] = {"shop", "shop", "pw-kelvo", {}};
  // A project whose config_dir lies in the legacy home and whose checkout holds a kelvo.yml.
  s.projects["shop"] = {"shop", checkout, L + "/projects/shop", {}};
  // A project with no checkout and a config_dir outside the legacy home; neither may change.
  s.projects["other"] = {"other", "", "/elsewhere/projects/other", {}};
  // The fork's checkout path no longer exists, so converting it finds nothing, yet the migration
  // still succeeds.
  s.forks["shop-x"] = {"shop-x",
                       "shop",
                       dir.file("deleted-worktree"),
                       "shop_x",
                       L + "/projects/shop-x",
                       "shop-x.kelvo.test",
                       {},
                       {}};
  fs::create_directories(N);
  // The state is placed at the new home, where migrateStatePaths reads it.
  put(N + "/state.json", state::Encode(s), 0600);

  ASSERT_TRUE(migrateStatePaths(L, N));

  auto after = state::Decode(get(N + "/state.json"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->projects["shop"].config_dir, N + "/projects/shop");
  EXPECT_EQ(after->projects["shop"].active_path, checkout);
  EXPECT_EQ(after->projects["other"].config_dir, "/elsewhere/projects/other");
  EXPECT_EQ(after->forks["shop-x"].config_dir, N + "/projects/shop-x");
  // Only the paths move: other fields and the database records stay as they were.
  EXPECT_EQ(after->forks["shop-x"].hostname, "shop-x.kelvo.test");
  EXPECT_EQ(after->databases["shop"].password, "pw-kelvo");
  EXPECT_EQ(get(checkout + "/qv.yml"), "hostname: shop.qv.test\n");
  EXPECT_FALSE(fs::exists(checkout + "/kelvo.yml"));
}

TEST(CheckOneFileSystem, SameAndDifferentFileSystems) {
  TempDir dir;
  fs::create_directories(dir.file("kelvo"));
  // The new home's parent may be missing: its nearest existing ancestor decides.
  EXPECT_TRUE(checkOneFileSystem(dir.file("kelvo"), dir.file("a/b/qv")));

  // A missing legacy home fails at its lstat.
  auto missing = checkOneFileSystem(dir.file("none"), dir.file("qv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("checking file systems: lstat ", 0), 0u)
      << missing.error().message();

  // /dev/shm is a memory file system on Linux; elsewhere this part has nothing to compare.
  struct stat shm, tmp;
  // Skips when /dev/shm is absent or shares a device with the temporary directory.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char tmpl[] = "/dev/shm/qv-legacy-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string other = tmpl;
  auto cross = checkOneFileSystem(dir.file("kelvo"), other + "/qv");
  // Removed before the assertions so that a failure does not leave it behind.
  fs::remove_all(other);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().message(),
            "cannot move runtime from " + dir.file("kelvo") + " to " + other +
                "/qv: " + dir.file("kelvo") + " and " + other +
                " are on different file systems, and the runtime moves in one rename; nothing "
                "was changed");
}

TEST(LegacyAdminSettings, PasswordSettingAndDefault) {
  // Only the current administrator password is set, so the legacy password falls back to its
  // default.
  auto def = legacyAdminSettings(base::mapEnvironment({{"QV_POSTGRES_PASSWORD", "qv-pw"}}));
  ASSERT_TRUE(def);
  EXPECT_EQ(def->user, "kelvo");
  EXPECT_EQ(def->dbname, "kelvo");
  EXPECT_EQ(def->password, "qozu");
  // With QV_POSTGRES_ADDR unset, the address is the default.
  EXPECT_EQ(def->host + ":" + def->port, "localhost:5432");
  auto set = legacyAdminSettings(base::mapEnvironment(
      {{"QV_LEGACY_POSTGRES_PASSWORD", "s3cr'et"}, {"QV_POSTGRES_ADDR", "127.0.0.1:6543"}}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->password, "s3cr'et");
  EXPECT_EQ(set->host + ":" + set->port, "127.0.0.1:6543");
}

}  // namespace
}  // namespace qv::legacy
