/*
 * Tests the secrets file and the lookups built on it: writing creates a private file that is never
 * replaced, reading refuses files with loose modes, unknown lines, duplicates, excess size or an
 * odd file type, generation fills only the settings the environment lacks, and every stack reader
 * takes the environment, then the home's file, then a default. modeOf and writeWithMode are
 * helpers that report and set exact modes independent of the umask.
 */
#include "config/secrets.hpp"

#include "tests/support/run_qv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace qv::config {
namespace {

using ::testing::HasSubstr;

// lstat reports a link's own mode rather than its target's; 07777 keeps the permission and special
// bits, and 0 means the path could not be examined.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// chmod after writing sets the mode exactly, whatever the umask did to the file as created.
void writeWithMode(const std::string& path, const std::string& text, mode_t mode) {
  testing::writeFile(path, text);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(Secrets, WrittenPrivateAndReadBack) {
  testing::TempDir dir;
  const std::string path = dir.file("secrets.env");
  // With the umask at 0 nothing is masked off, so a 0600 result shows WriteSecrets asks for 0600
  // itself; the old umask is restored right after.
  mode_t old = ::umask(0);  // the file is private whatever the umask
  auto written = WriteSecrets(path, {{"QV_POSTGRES_PASSWORD", "pg"}, {"QV_VALKEY_PASSWORD", "vk"}});
  ::umask(old);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(modeOf(path), 0600u);
  auto read = ReadSecrets(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (Secrets{{"QV_POSTGRES_PASSWORD", "pg"}, {"QV_VALKEY_PASSWORD", "vk"}}));

  // An existing file is never replaced: the passwords in it are the ones the data was made with.
  auto again = WriteSecrets(path, {{"QV_POSTGRES_PASSWORD", "other"}});
  // A second write to the same path fails and the first password survives.
  ASSERT_FALSE(again);
  EXPECT_EQ(ReadSecrets(path)->at("QV_POSTGRES_PASSWORD"), "pg");

  // Nor is a file written through a link.
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("link.env"));
  EXPECT_FALSE(WriteSecrets(dir.file("link.env"), {}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
}

TEST(Secrets, ReadingRefusesWhatItCannotTrust) {
  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    std::string error;  // empty: read fine
  };
  // 70 KiB of '#' is a single comment line, so only the size limit can reject it.
  const std::string big(70 * 1024, '#');
  const std::vector<Case> cases = {
      {"comments, blanks and CRLF", "# c\n\nMINIO_ROOT_USER=u\r\nMINIO_ROOT_PASSWORD=a=b\n", 0600,
       ""},
      {"readable by others", "MINIO_ROOT_USER=u\n", 0644, "may be read or changed by other users"},
      {"writable by the group", "MINIO_ROOT_USER=u\n", 0620, "(mode 0620)"},
      {"unknown setting", "MINIO_ROOT_USER=u\nPATH=/x\n", 0600, "line 2: unknown setting \"PATH\""},
      {"no equals sign", "QV_POSTGRES_PASSWORD\n", 0600, "line 1: want NAME=value"},
      {"set twice", "MINIO_ROOT_USER=a\nMINIO_ROOT_USER=b\n", 0600, "MINIO_ROOT_USER is set twice"},
      {"too large", big, 0600, "is larger than 65536 bytes"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("secrets.env");
    // The file is removed first so each case starts without the previous case's file; a missing
    // file is not an error for remove.
    std::filesystem::remove(path);
    writeWithMode(path, c.text, c.mode);
    auto read = ReadSecrets(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, (Secrets{{"MINIO_ROOT_USER", "u"}, {"MINIO_ROOT_PASSWORD", "a=b"}}));
      continue;
    }
    ASSERT_FALSE(read);
    // Every read error names the file as "reading <path>: " before the reason.
    EXPECT_THAT(read.error().message(), HasSubstr("reading " + path + ": "));
    EXPECT_THAT(read.error().message(), HasSubstr(c.error));
  }

  // A missing file is a home from before generated passwords: no values, no error.
  auto missing = ReadSecrets(dir.file("absent.env"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // A link, a directory or a FIFO is refused, and the FIFO does not block the read.
  std::filesystem::create_symlink(dir.file("secrets.env"), dir.file("link.env"));
  std::filesystem::create_directory(dir.file("dir.env"));
  // Opening a FIFO for reading blocks until a writer appears, so if ReadSecrets opened it that way
  // this test would hang.
  ASSERT_EQ(::mkfifo(dir.file("fifo.env").c_str(), 0600), 0);
  for (const char* odd : {"link.env", "dir.env", "fifo.env"}) {
    SCOPED_TRACE(odd);
    EXPECT_FALSE(ReadSecrets(dir.file(odd)));
  }
}

TEST(Secrets, GeneratedUnlessTheUserGivesThem) {
  // An empty environment makes every setting generated; a second run must give different values.
  auto fresh = GenerateSecrets(base::mapEnvironment({}));
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto second = GenerateSecrets(base::mapEnvironment({}));
  ASSERT_TRUE(second);
  for (auto name : kSecretSettings) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(fresh->count(name));
    const std::string& v = fresh->at(std::string(name));
    // MINIO_ROOT_USER is 20 characters, the three passwords 32, all ASCII letters and digits.
    EXPECT_EQ(v.size(), name == "MINIO_ROOT_USER" ? 20u : 32u);
    EXPECT_EQ(v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
              std::string::npos);
    EXPECT_NE(v, second->at(std::string(name)));
    // Letters and digits fall within the Valkey character set, so every generated value is usable
    // as the Valkey password.
    EXPECT_TRUE(checkValkeyPassword(v));
  }
  // No generated value may equal one of the old defaults that readers fall back to below.
  for (const char* old : {"qv", "gaqksm", "kettlebink"}) {
    for (const auto& [name, v] : *fresh) EXPECT_NE(v, old) << name;
  }

  auto given = GenerateSecrets(
      base::mapEnvironment({{"QV_POSTGRES_PASSWORD", "mine"}, {"MINIO_ROOT_USER", ""}}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->at("QV_POSTGRES_PASSWORD"), "mine");
  // An empty environment value counts as unset, so that setting is generated.
  EXPECT_EQ(given->at("MINIO_ROOT_USER").size(), 20u) << "an empty setting is no setting";

  auto bad = GenerateSecrets(base::mapEnvironment({{"QV_VALKEY_PASSWORD", "a b"}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("QV_VALKEY_PASSWORD may hold only"));
  // The error must not echo the rejected password.
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("a b")));
}

// Every reader takes the user's setting first, then the home's file, then the old default.
TEST(Secrets, StackSettingAndTheComposeEnvironment) {
  testing::TempDir dir;
  // The home is the "qv" directory under the temporary one, which is also where
  // XDG_CONFIG_HOME=dir.path() leads.
  const std::string home = dir.file("qv");
  std::filesystem::create_directories(home);
  ASSERT_TRUE(WriteSecrets(home + "/secrets.env",
                           {{"QV_POSTGRES_PASSWORD", "filepg"}, {"QV_VALKEY_PASSWORD", "filevk"}}));
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string postgres;
    std::vector<std::string> compose;
  };
  const std::vector<Case> cases = {
      {"the home's file",
       {{"QV_HOME", home}},
       "filepg",
       {"QV_POSTGRES_PASSWORD=filepg", "QV_VALKEY_PASSWORD=filevk"}},
      {"found through XDG_CONFIG_HOME",
       {{"HOME", "/nowhere"}, {"XDG_CONFIG_HOME", dir.path()}},
       "filepg",
       {"QV_POSTGRES_PASSWORD=filepg", "QV_VALKEY_PASSWORD=filevk"}},
      {"the user's setting wins",
       {{"QV_HOME", home}, {"QV_POSTGRES_PASSWORD", "user"}},
       "user",
       {"QV_VALKEY_PASSWORD=filevk"}},
      {"an empty setting does not",
       {{"QV_HOME", home}, {"QV_POSTGRES_PASSWORD", ""}},
       "filepg",
       {"QV_POSTGRES_PASSWORD=filepg", "QV_VALKEY_PASSWORD=filevk"}},
      {"a home without the file", {{"QV_HOME", dir.file("old")}}, "qv", {}},
      {"no home at all", {}, "qv", {}},
  };
  // Each case checks both readers: the Postgres password lookup and the extra Compose environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base::mapEnvironment(c.env);
    auto pg = stackSetting(env, "QV_POSTGRES_PASSWORD", "qv");
    ASSERT_TRUE(pg) << pg.error().message();
    EXPECT_EQ(*pg, c.postgres);
    // The file holds no MINIO_ROOT_USER, so every case falls back to the given default.
    auto user = stackSetting(env, "MINIO_ROOT_USER", "gaqksm");
    ASSERT_TRUE(user);
    EXPECT_EQ(*user, "gaqksm") << "a setting the file lacks keeps its default";
    auto compose = stackSecretsEnvironment(env);
    ASSERT_TRUE(compose) << compose.error().message();
    EXPECT_EQ(*compose, c.compose);
  }

  // A Valkey password the stack cannot use is refused wherever it comes from.
  auto bad = stackSecretsEnvironment(
      base::mapEnvironment({{"QV_HOME", home}, {"QV_VALKEY_PASSWORD", "pa\"ss"}}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("QV_VALKEY_PASSWORD may hold only"));
  // A file that cannot be trusted fails every reader instead of falling back to a default.
  ASSERT_EQ(::chmod((home + "/secrets.env").c_str(), 0644), 0);
  auto env = base::mapEnvironment({{"QV_HOME", home}});
  EXPECT_FALSE(stackSetting(env, "QV_POSTGRES_PASSWORD", "qv"));
  EXPECT_FALSE(stackSecretsEnvironment(env));
}

TEST(Secrets, CacheURL) {
  // An empty password gives a URL with no credentials part.
  EXPECT_EQ(cacheURL(""), "redis://cache:6379");
  EXPECT_EQ(cacheURL("Ab3-._~"), "redis://:Ab3-._~@cache:6379");
  // Anything outside letters, digits and "-._~" is refused, including non-ASCII letters.
  for (const char* bad : {"a b", "a@b", "a:b", "a/b", "a\"b", "a\nb", "ä"}) {
    EXPECT_FALSE(checkValkeyPassword(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::config
