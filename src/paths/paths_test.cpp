/*
 * Tests home resolution, the fixed file layout, the loose path rule for project names, and the
 * strict name rule with its suggestions, all using in-memory environments. Expected values for
 * relative settings are built from the working directory, because resolution makes them absolute
 * against it.
 */
#include "paths/paths.hpp"

#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <initializer_list>
#include <map>
#include <optional>

namespace qv::paths {
namespace {

// An environment of the variables that are set.
base::Getenv environment(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
  std::map<std::string, std::string> set;
  for (const auto& [name, value] : vars) {
    // nullopt leaves a variable unset, while an empty string sets it to empty, so the cases can
    // tell the two apart.
    if (value) set[name] = *value;
  }
  return base::mapEnvironment(std::move(set));
}

TEST(Paths, HomeDirectoryResolution) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::optional<std::string> qv_home, xdg, home;
    std::string want_base, want_legacy;
  };
  const std::string wd = cwd;
  // The columns are QV_HOME, XDG_CONFIG_HOME and HOME, then the expected Base and LegacyBase.
  // LegacyBase ignores QV_HOME throughout, and an empty QV_HOME falls through to XDG.
  const Case cases[] = {
      {"relative/dir", std::nullopt, "/h", wd + "/relative/dir", "/h/.config/kelvo"},
      {"", "/x", "/h", "/x/qv", "/x/kelvo"},
      {std::nullopt, std::nullopt, "/Users/a", "/Users/a/.config/qv", "/Users/a/.config/kelvo"},
      {"/a/b/", std::nullopt, "/h", "/a/b", "/h/.config/kelvo"},
      {"/a/./b/../c", "/x", "/h", "/a/c", "/x/kelvo"},
      {std::nullopt, "rel", "/h", wd + "/rel/qv", wd + "/rel/kelvo"},
  };
  for (const auto& c : cases) {
    auto env = environment({{"QV_HOME", c.qv_home}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(*Base(env), c.want_base);
    EXPECT_EQ(*LegacyBase(env), c.want_legacy);
  }
  // With HOME empty and nothing else set, Base must fail. Only the message's prefix is checked,
  // since rfind at position 0 tests how the message starts.
  auto r = Base(environment({{"HOME", ""}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("resolving user home directory: ", 0), 0u);
}

TEST(Paths, FilesAndProjectNames) {
  auto env = base::mapEnvironment({{"QV_HOME", "/q"}});
  EXPECT_EQ(*Compose(env), "/q/compose.yml");
  EXPECT_EQ(*ComposeLocal(env), "/q/compose.local.yml");
  EXPECT_EQ(*Config(env), "/q/config.json");
  EXPECT_EQ(*State(env), "/q/state.json");
  EXPECT_EQ(*StateLock(env), "/q/state.json.lock");
  EXPECT_EQ(*Certs(env), "/q/certs");
  EXPECT_EQ(*Data(env), "/q/data");
  EXPECT_EQ(*Secrets(env), "/q/secrets.env");
  // The path rule accepts spaces and dots, so these names give paths even though checkProjectName
  // rejects them.
  EXPECT_EQ(*ProjectEnv(env, "my shop"), "/q/projects/my shop/env");
  EXPECT_EQ(*ProjectCompose(env, "shop.v2"), "/q/projects/shop.v2/compose.qv.yml");

  struct Bad {
    std::string name, message;
  };
  // Each message quotes the name with escapes, so a backslash, an escape sequence or a newline in
  // it stays visible on one line.
  const Bad bad[] = {{"", "project name cannot be empty"},
                     {".", "invalid project name \".\""},
                     {"..", "invalid project name \"..\""},
                     {"a/b", "invalid project name \"a/b\""},
                     {"a\\b", "invalid project name \"a\\\\b\""},
                     {"shop\x1b[2J", "invalid project name \"shop\\x1b[2J\""},
                     {"a\nb", "invalid project name \"a\\nb\""}};
  for (const auto& b : bad) {
    auto r = Project(env, b.name);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

// The rule for names that enter qv, and the name offered for a directory that breaks it.
TEST(Paths, ProjectNameRuleAndSuggestion) {
  const std::string longest(63, 'a');
  struct Case {
    std::string name;
    bool bucket;
    std::string why;  // empty: accepted
  };
  const std::string charset =
      "use lower-case letters (a-z), digits and '-', starting and ending with a letter or digit";
  // The accepted cases sit at the edges: one character, exactly 63, and hex tails that are one
  // digit short or contain a non-hex digit, so they are not fork ids.
  const Case cases[] = {
      {"shop", false, ""},
      {"my-shop-2", true, ""},
      {"a", false, ""},
      {"x1", false, ""},
      {longest, true, ""},
      {"api-cafe1", false, ""},  // five hexadecimal digits: not a fork id
      {"shop-1a2b3g", false, ""},
      {"Bad Name", false, charset},
      {"Shop", false, charset},
      {"sh_op", false, charset},
      {"my.site", false, charset},
      {"\xc3\xbcn\xc3\xaf", false, charset},
      {"-shop", false, charset},
      {"shop-", false, charset},
      {"sh\top", false, charset},
      {"shop\x1b[31m", false, charset},
      {longest + "a", false, "use at most 63 characters"},
      {"ab", true, "a project with S3 storage needs a name of at least 3 characters"},
      {"qv", false, "qv is the name of the shared stack itself"},
      {"shop-1a2b3c", false,
       "a name ending in '-' and six hexadecimal digits is the form of a fork id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkProjectName(c.name, c.bucket);
    if (c.why.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid project name " + base::quote(c.name) + ": " + c.why);
    }
  }
  // The empty name fails before the charset rule, and its message carries no reason.
  auto empty = checkProjectName("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");

  struct Suggestion {
    std::string directory;
    bool bucket;
    std::string want;
  };
  // Suggestions that break the rule after lowering ("QV", a fork id, a one-letter name with a
  // bucket, or nothing left) come back empty.
  const Suggestion suggestions[] = {
      {"MyShop", false, "myshop"},
      {"my.site", false, "my-site"},
      {"sh_op", false, "sh-op"},
      {"Bad  Name!", false, "bad-name"},
      {"--x--", false, "x"},
      {"\xc3\xbcn\xc3\xaf", false, "n"},
      {std::string(80, 'A'), false, longest},
      {std::string(62, 'a') + ".b", false, std::string(62, 'a')},
      {"x", true, ""},
      {"QV", false, ""},
      {"Shop-1A2B3C", false, ""},
      {"___", false, ""},
  };
  for (const auto& s : suggestions) {
    EXPECT_EQ(suggestProjectName(s.directory, s.bucket), s.want) << s.directory;
    // Each non-empty suggestion must itself pass the rule it was made for.
    if (!s.want.empty()) {
      EXPECT_TRUE(checkProjectName(s.want, s.bucket)) << s.want;
    }
  }
}

}  // namespace
}  // namespace qv::paths
