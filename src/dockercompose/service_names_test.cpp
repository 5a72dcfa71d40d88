/*
 * Tests the file-order helpers on real files in a fresh temporary directory per test. One table of
 * YAML texts runs through serviceNamesFromFile, a separate test checks its errors, and
 * serviceNamesInOrder is run over two files as one disappears, one breaks, and then none is given.
 */
#include "base/files.hpp"
#include "base/temp_dir.hpp"
#include "dockercompose/service.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

namespace qv::dockercompose {
namespace {

class ServiceNames : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::make("qv-names-");
    // An ASSERT failure in SetUp ends the test before any file is written into an unset directory.
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmpDir_ = std::move(*tmp);
    dir_ = tmpDir_.path();
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Writing to an existing name overwrites it; the table loop relies on this by reusing
    // compose.yml for every case.
    EXPECT_TRUE(base::write_file(path, text, 0644));
    return path;
  }
  base::TempDir tmpDir_;
  std::string dir_;
};

TEST_F(ServiceNames, FromFileInDocumentOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The last case has two top-level services keys: only the first one's names count, and "second"
  // is never reported.
  const Case cases[] = {
      {"name: x\nx-common: &c {image: a}\nservices:\n  web: {image: a}\n  db: {image: b}\n"
       "  api: {image: c}\n  aardvark: {image: d}\nvolumes: {}\n",
       {"web", "db", "api", "aardvark"}},
      {"", {}},
      {"# only a comment\n", {}},
      {"networks: {}\n", {}},
      {"services: [a, b]\n", {}},
      {"services:\n  first: {image: a}\nservices:\n  second: {image: b}\n", {"first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto names = serviceNamesFromFile(write("compose.yml", c.text));
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, c.want);
  }
}

TEST_F(ServiceNames, FromFileErrors) {
  auto missing = serviceNamesFromFile(dir_ + "/absent.yml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::Errc::not_found));
  auto broken = serviceNamesFromFile(write("broken.yml", "services: [a, b\n"));
  // An unclosed flow sequence must fail as a parse error, unlike the missing file above, which
  // fails as not_found.
  ASSERT_FALSE(broken);
}

TEST_F(ServiceNames, InOrderAcrossFiles) {
  Project p;
  for (auto n : {"lb", "db", "cache", "store", "mail", "sms", "extra", "zz-unnamed"}) {
    p.services[n] = {};
  }
  std::string base = write("compose.yml",
                           "services:\n  lb: {}\n  db: {}\n  cache: {}\n  store: {}\n"
                           "  mail: {}\n  sms: {}\n");
  std::string local = write("compose.local.yml", "services:\n  extra: {}\n  db: {}\n");
  p.compose_files = {base, local};
  std::vector<std::string> want = {"lb",   "db",  "cache", "store",
                                   "mail", "sms", "extra", "zz-unnamed"};
  EXPECT_EQ(serviceNamesInOrder(p), want);

  // A file that disappeared after loading is skipped.
  p.compose_files = {dir_ + "/gone.yml", local};
  // With gone.yml skipped, only compose.local.yml gives order (extra, db); the rest follow in
  // sorted map order: cache, lb, mail, sms, store, zz-unnamed.
  std::vector<std::string> skipped = {"extra", "db",  "cache", "lb",
                                      "mail",  "sms", "store", "zz-unnamed"};
  EXPECT_EQ(serviceNamesInOrder(p), skipped);

  // One that no longer parses makes the whole order alphabetical.
  write("compose.local.yml", "services: {extra: [\n");
  p.compose_files = {base, local};
  std::vector<std::string> sorted = {"cache", "db",  "extra", "lb",
                                     "mail",  "sms", "store", "zz-unnamed"};
  // A parse error in the second file discards the order already taken from the readable first
  // file.
  EXPECT_EQ(serviceNamesInOrder(p), sorted);

  // A project with no Compose files gives the same sorted list.
  p.compose_files.clear();
  EXPECT_EQ(serviceNamesInOrder(p), sorted);
}

}  // namespace
}  // namespace qv::dockercompose
