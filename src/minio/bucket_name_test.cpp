/*
 * Checks checkBucketName against a tab-separated fixture of verdicts in both the lenient and the
 * strict mode, then against a few hand-picked names. Each fixture row holds a name, its byte
 * length, the lenient verdict and the strict verdict, where a verdict is "OK" or the exact error
 * message.
 */
#include "minio/bucket_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv::minio {
namespace {

// Every row of the table holds the verdicts of MinIO's own client for one name, both modes.
TEST(BucketName, MatchesTheClientTable) {
  std::ifstream in(std::filesystem::path(QV_SOURCE_DIR) /
                   "tests/support/fixtures/s3-bucket-names.tsv");
  ASSERT_TRUE(in) << "fixture missing";
  std::string line;
  std::getline(in, line);  // header
  int rows = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    size_t start = 0;
    // Splits on every tab, so an empty column still counts as a column; the text after the last
    // tab becomes the final column.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      cols.push_back(line.substr(start, tab - start));
    cols.push_back(line.substr(start));
    ASSERT_EQ(cols.size(), 4u) << line;
    const std::string& name = cols[0];
    // The recorded byte length must match the name as read, so a row whose name gained or lost
    // bytes fails here rather than as a wrong verdict.
    EXPECT_EQ(std::to_string(name.size()), cols[1]) << name;
    for (bool strict : {false, true}) {
      const std::string& want = strict ? cols[3] : cols[2];
      auto got = checkBucketName(name, strict);
      EXPECT_EQ(got ? "OK" : got.error().message(), want)
          << "name \"" << name << "\" strict=" << strict;
    }
    ++rows;
  }
  // The row count pins the fixture: a truncated or extended file fails even when every row that
  // was read passes.
  EXPECT_EQ(rows, 48);
}

TEST(BucketName, EdgesTheTableLeavesOut) {
  struct Case {
    std::string name;
    const char* want;
  } cases[] = {
      {"abc\n", "Bucket name contains invalid characters"},
      {"\t\n", "Bucket name cannot be empty"},
      {"\xe3\x80\x80", "Bucket name cannot be empty"},  // U+3000 ideographic space
      {"1.2.3.", "Bucket name contains invalid characters"},
      {"1.2.3.4a", "OK"},
  };
  for (const auto& c : cases) {
    auto got = checkBucketName(c.name, false);
    EXPECT_EQ(got ? "OK" : got.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::minio
