/*
 * Checks that settingsFromEnvironment builds the MinIO address and credentials from an environment
 * map. Each credential is resolved on its own: from the environment first, then from the
 * secrets.env written under QV_HOME, then from the stack's defaults.
 */
#include "minio/settings.hpp"

#include "config/secrets.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

namespace qv::minio {
namespace {

TEST(Settings, FromTheGivenEnvironmentTheHomesSecretsAndTheStacksDefaults) {
  // A home with generated credentials, which the environment's own values override.
  testing::TempDir home;
  ASSERT_TRUE(config::WriteSecrets(home.file("secrets.env"), {{"MINIO_ROOT_USER", "genuser"},
                                                              {"MINIO_ROOT_PASSWORD", "genpass"}}));
  struct Case {
    std::map<std::string, std::string> env;
    std::string address, access_key, secret_key;
  };
  // Nothing set gives the defaults, and so do empty strings. Explicit values win and keep spaces
  // and quotes. QV_HOME alone supplies both generated values, and a password set beside it
  // replaces only the password.
  const Case cases[] = {
      {{}, "localhost:9000", "gaqksm", "kettlebink"},
      // An empty setting is no setting.
      {{{"QV_MINIO_ADDR", ""}, {"MINIO_ROOT_USER", ""}, {"MINIO_ROOT_PASSWORD", ""}},
       "localhost:9000",
       "gaqksm",
       "kettlebink"},
      {{{"QV_MINIO_ADDR", "127.0.0.1:19000"},
        {"MINIO_ROOT_USER", "root"},
        {"MINIO_ROOT_PASSWORD", "p w'"}},
       "127.0.0.1:19000",
       "root",
       "p w'"},
      {{{"QV_HOME", home.path()}}, "localhost:9000", "genuser", "genpass"},
      {{{"QV_HOME", home.path()}, {"MINIO_ROOT_PASSWORD", "mine"}},
       "localhost:9000",
       "genuser",
       "mine"},
  };
  for (const auto& c : cases) {
    auto s = settingsFromEnvironment(base::mapEnvironment(c.env));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->address, c.address);
    EXPECT_EQ(s->access_key, c.access_key);
    EXPECT_EQ(s->secret_key, c.secret_key);
  }
}

}  // namespace
}  // namespace qv::minio
