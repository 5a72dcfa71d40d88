/*
 * Tests loading, decoding, normalising and saving the machine configuration, and the host names,
 * URLs and certificate file names derived from the root domain. The ConfigFile fixture gives each
 * test its own temporary directory and a config path inside a "home" subdirectory that exists only
 * once write() has run, so a test can tell whether Load or Save created anything. Error checks
 * compare either whole messages or their leading part, so the wording of those messages is part of
 * what these tests hold fixed.
 */
#include "config/config.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace qv::config {
namespace {

// Each test gets a fresh temporary directory; path_ points into dir_/home, which does not exist
// until write() runs.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::make("qv-config-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    // The TempDir is moved into the fixture so the directory lives for the whole test.
    tmp_ = std::move(*tmp);
    dir_ = tmp_.path();
    path_ = dir_ + "/home/config.json";
  }
  // Tests call write() several times in a row, so creating the existing home directory again must
  // succeed; each call replaces the file's whole text with mode 0644.
  void write(const std::string& text) {
    ASSERT_TRUE(base::make_dirs(dir_ + "/home", 0755));
    ASSERT_TRUE(base::write_file(path_, text, 0644));
  }
  base::TempDir tmp_;
  std::string dir_, path_;
};

// With no file, Load returns root domain "test" and the organisation domain as the only preserved
// one; the final check shows it does not even create the home directory.
TEST_F(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  auto c = Load(path_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RootDomain, "test");
  EXPECT_EQ(c->preserved(), std::vector<std::string>{kOrganisationMailDomain});
  EXPECT_FALSE(*base::exists(dir_ + "/home"));
}

// Three cases: an absent key keeps the default list, an explicit empty list stays empty and is not
// refilled, and JSON null restores the default; a file without root_domain keeps "test", and an
// unknown key is ignored.
TEST_F(ConfigFile, AbsentKeysKeepDefaultsNullRestoresThemEmptyStaysEmpty) {
  write(R"({"root_domain": "pi", "unknown": 1})");
  EXPECT_EQ(Load(path_)->preserved(), std::vector<std::string>{kOrganisationMailDomain});
  write(R"({"preserved_email_domains": []})");
  EXPECT_TRUE(Load(path_)->preserved().empty());
  EXPECT_EQ(Load(path_)->RootDomain, "test");
  write(R"({"preserved_email_domains": null})");
  EXPECT_EQ(Load(path_)->preserved(), std::vector<std::string>{kOrganisationMailDomain});
}

// Malformed JSON, a non-object document and values of the wrong type all fail through Load with
// the same message prefix.
TEST_F(ConfigFile, BrokenFilesFailToParse) {
  for (std::string text :
       {"{", "[]", R"({"root_domain": 5})", R"({"preserved_email_domains": [1]})"}) {
    write(text);
    auto c = Load(path_);
    ASSERT_FALSE(c) << text;
    // rfind with start position 0 can only match at index 0, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(c.error().message().rfind("parsing config file: ", 0), 0u) << c.error().message();
  }
}

// A value of the wrong type names the file, the field, what was found and what was wanted.
TEST(ConfigDecode, WrongTypesSayWhereAndWhat) {
  // The index in "preserved_email_domains[1]" is the position of the offending element in the
  // list.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "config.json: the document is a list, expected an object"},
      {R"({"root_domain": 5})", R"(config.json: "root_domain" is a number, expected a string)"},
      {R"({"root_domain": false})",
       R"(config.json: "root_domain" is a boolean, expected a string)"},
      {R"({"preserved_email_domains": "a.test"})",
       R"(config.json: "preserved_email_domains" is a string, expected a list of strings)"},
      {R"({"preserved_email_domains": ["a.test", {}]})",
       R"(config.json: "preserved_email_domains[1]" is an object, expected a string)"},
  };
  for (const auto& [text, message] : cases) {
    auto c = Decode(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), "parsing config file: " + message);
  }
}

// Worked example: " .Pi.Test. " is trimmed, stripped of its edge dots and lower-cased to
// "pi.test"; "@Corp.Test", "corp.test." and "corp.test" all become "corp.test" and collapse to one
// entry, kept in first-seen order before "x.test".
TEST_F(ConfigFile, SaveWritesNormalisedFourSpaceJsonWithNewline) {
  Config c{" .Pi.Test. ",
           std::vector<std::string>{"@Corp.Test", "corp.test.", "corp.test", "x.test"}};
  ASSERT_TRUE(Save(path_, c));
  EXPECT_EQ(*base::read_file(path_),
            "{\n    \"root_domain\": \"pi.test\",\n    \"preserved_email_domains\": [\n"
            "        \"corp.test\",\n        \"x.test\"\n    ]\n}\n");
  // Only the permission bits are compared, so the file type bits in st_mode do not matter.
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An invalid value leaves the previous file untouched.
  Config bad{"a..b", std::nullopt};
  // Save normalises before writing, so an invalid root domain fails without replacing the file
  // written above.
  EXPECT_FALSE(Save(path_, bad));
  EXPECT_EQ(Load(path_)->RootDomain, "pi.test");
}

// Leading and trailing spaces and dots are dropped and letters lower-cased; a name that is empty
// after that, or has an empty label or a slash or backslash, fails with the listed message.
TEST(Normalize, RootDomainRules) {
  struct Case {
    std::string in;
    std::string want;  // empty: failure with `error`
    std::string error;
  };
  const Case cases[] = {
      {" .Pi.Test. ", "pi.test", ""},
      {".pi", "pi", ""},
      {"Xn--Bcher-Kva.Test", "xn--bcher-kva.test", ""},
      {"a-1.b2", "a-1.b2", ""},
      {".", "", "root_domain cannot be empty"},
      {"  ", "", "root_domain cannot be empty"},
      {"a..b", "", "invalid root_domain \"a..b\""},
      {"a/b", "", "invalid root_domain \"a/b\""},
      {"a\\b", "", "invalid root_domain \"a\\\\b\""},
  };
  // Each valid result is normalised a second time to show Normalize is idempotent.
  for (const auto& c : cases) {
    Config cfg{c.in, std::nullopt};
    auto r = Normalize(cfg);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(cfg.RootDomain, c.want);
      // Normalising again changes nothing.
      Config again = cfg;
      ASSERT_TRUE(Normalize(again));
      EXPECT_EQ(again.RootDomain, cfg.RootDomain);
    }
  }
}

// Anything a host name cannot hold is refused before it reaches YAML, Traefik rules or file
// names; non-ASCII letters are refused rather than lower-cased byte by byte.
TEST_F(ConfigFile, RootDomainHoldsOnlyHostNameCharacters) {
  // A valid file is saved first so its bytes can be compared after every refused Save.
  ASSERT_TRUE(Save(path_, Config{"pi.test", std::nullopt}));
  const std::string before = *base::read_file(path_);
  for (std::string bad : {"a\nb", "my domain", "a\"b", "a'b", "a`id`", "$HOME.test", "a:b",
                          "a_b.test", "a;b", "a\tb", "a{b}", "ÉX.Test", "ex.tést", "a\x80"}) {
    Config cfg{bad, std::nullopt};
    auto r = Normalize(cfg);
    ASSERT_FALSE(r) << bad;
    // Only the start of the message is fixed: the quoted value and a colon; the reason that
    // follows is not checked here.
    const std::string head = "invalid root_domain " + base::quote(bad) + ": ";
    EXPECT_EQ(r.error().message().rfind(head, 0), 0u) << r.error().message();
    EXPECT_FALSE(Save(path_, cfg)) << bad;
    EXPECT_EQ(*base::read_file(path_), before) << bad;
  }
  Config idn{"ÉX.Test", std::nullopt};
  // For a non-ASCII name the message also mentions the "xn--" form.
  EXPECT_NE(Normalize(idn).error().message().find("xn--"), std::string::npos);
}

// A valid entry before the bad one shows that every entry is checked; the message quotes the raw
// entry as given.
TEST(Normalize, PreservedDomainRules) {
  for (std::string bad : {"-bad.test", "bad-.test", "a_b.test", "a b.test", "user@corp.test", "",
                          "a..b", "x/y", "h:80"}) {
    Config cfg{"test", std::vector<std::string>{"ok.test", bad}};
    auto r = Normalize(cfg);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid preserved_email_domains entry \"" + bad + "\"");
  }
  // " @Corp.Test" and "corp.test." both normalise to "corp.test", the duplicate is dropped, and
  // "Other.TEST" is lower-cased.
  Config cfg{"test", std::vector<std::string>{" @Corp.Test", "corp.test.", "Other.TEST"}};
  ASSERT_TRUE(Normalize(cfg));
  EXPECT_EQ(cfg.preserved(), (std::vector<std::string>{"corp.test", "other.test"}));
}

// Services sit directly under the root domain, projects under its "qv." subdomain; the certificate
// file names carry fixed "+3" and "+1" suffixes.
TEST(Config, DerivedNames) {
  Config c{"pi.test", std::nullopt};
  EXPECT_EQ(c.ServiceHost("mail"), "mail.pi.test");
  EXPECT_EQ(c.ProjectDomain(), "qv.pi.test");
  EXPECT_EQ(c.ProjectHost("shop"), "shop.qv.pi.test");
  EXPECT_EQ(c.StorePublicURL("shop"), "https://store.pi.test/shop");
  EXPECT_EQ(c.TallixPublicURL(), "https://sms.pi.test");
  EXPECT_EQ(c.SMTPFrom("shop"), "hello@shop.qv.pi.test");
  EXPECT_EQ(c.ServiceCertFile(), "traefik.pi.test+3.pem");
  EXPECT_EQ(c.ServiceCertKeyFile(), "traefik.pi.test+3-key.pem");
  EXPECT_EQ(c.ProjectWildcardCertFile(), "_wildcard.qv.pi.test+1.pem");
  EXPECT_EQ(c.ProjectWildcardCertKeyFile(), "_wildcard.qv.pi.test+1-key.pem");
}

}  // namespace
}  // namespace qv::config
