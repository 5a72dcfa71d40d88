// The S3 client against the signature-verifying S3 test server.
#include "minio/s3.hpp"
#include "tests/support/minio/peers.hpp"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

class S3Client : public MinioPeersTest {
 protected:
  minio::S3Client client(const std::string& secret = MinioPeers::kRootPassword) const {
    return *minio::NewS3Client({peers_->s3Address(), MinioPeers::kRootUser, secret});
  }
  std::stop_token none_;
};

TEST_F(S3Client, BucketLifecycle) {
  auto c = client();
  auto exists = minio::BucketExists(none_, c, "life");
  ASSERT_TRUE(exists) << exists.error().message();
  EXPECT_FALSE(*exists);

  auto created = minio::CreateBucket(none_, c, "life");
  ASSERT_TRUE(created) << created.error().message();
  exists = minio::BucketExists(none_, c, "life");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);

  auto again = minio::CreateBucket(none_, c, "life");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("creating bucket life: ", 0), 0u)
      << again.error().message();

  ASSERT_TRUE(minio::PutObject(c, "life", "x", "1"));
  auto notEmpty = minio::RemoveBucket(none_, c, "life");
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().message().rfind("removing bucket life: ", 0), 0u);

  ASSERT_TRUE(minio::DeleteAllObjects(none_, c, "life"));
  auto removed = minio::RemoveBucket(none_, c, "life");
  ASSERT_TRUE(removed) << removed.error().message();
  exists = minio::BucketExists(none_, c, "life");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);

  auto missing = minio::RemoveBucket(none_, c, "life");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "removing bucket life: The specified bucket does not exist");
}

// Listing pages are followed to the end (tokens carry + / =), keys at any depth and with
// characters that need encoding are counted and deleted, and more than 1000 keys need two
// delete batches. (No '&' in the keys: the test server escapes it twice in listings, which
// MinIO does not; the XML escaping of keys is covered by the unit tests.)
TEST_F(S3Client, CountsAndDeletesAcrossPagesAndBatches) {
  auto c = client();
  ASSERT_TRUE(minio::CreateBucket(none_, c, "many"));
  std::vector<std::string> keys = {"a/b/c.txt", "sp ace.txt", "plus+sign.txt", "dir/ä~x=y;z.txt",
                                   "deep/er/and/deeper/k"};
  for (int i = 0; i < 1001; ++i) keys.push_back("bulk/" + std::to_string(i));
  for (const auto& k : keys) ASSERT_TRUE(minio::PutObject(c, "many", k, "v")) << k;

  auto paged = c;
  paged.max_keys = 7;
  auto n = minio::CountObjects(none_, paged, "many");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<std::int64_t>(keys.size()));
  n = minio::CountObjects(none_, c, "many");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<std::int64_t>(keys.size()));

  auto deleted = minio::DeleteAllObjects(none_, c, "many");
  ASSERT_TRUE(deleted) << deleted.error().message();
  n = minio::CountObjects(none_, c, "many");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(minio::DeleteAllObjects(none_, c, "many")) << "empty bucket";
  EXPECT_TRUE(minio::RemoveBucket(none_, c, "many"));
}

TEST_F(S3Client, ErrorsCarryTheOperationsContext) {
  auto c = client();
  struct Case {
    const char* what;
    base::Result<> result;
    std::string want;
  } cases[] = {
      {"strict check on create", minio::CreateBucket(none_, c, "Bad_Name"),
       "creating bucket Bad_Name: Bucket name contains invalid characters"},
      {"short name on remove", minio::RemoveBucket(none_, c, "ab"),
       "removing bucket ab: Bucket name cannot be shorter than 3 characters"},
      {"listing a missing bucket", minio::CountObjects(none_, c, "nothere").transform([](auto) {}),
       "listing objects: The specified bucket does not exist"},
  };
  for (auto& cs : cases) {
    ASSERT_FALSE(cs.result) << cs.what;
    EXPECT_EQ(cs.result.error().message(), cs.want) << cs.what;
  }
  auto shortName = minio::BucketExists(none_, c, "ab");
  ASSERT_FALSE(shortName);
  EXPECT_EQ(shortName.error().message(),
            "checking bucket existence: Bucket name cannot be shorter than 3 characters");
}

// The server checks signatures: a wrong secret is refused, so the green runs above mean the
// signer's output was verified.
TEST_F(S3Client, WrongSecretIsRefused) {
  auto bad = client("not-the-secret");
  auto exists = minio::BucketExists(none_, bad, "anything");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "checking bucket existence: Access Denied.");
  auto created = minio::CreateBucket(none_, bad, "anything");
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message().find("signature"), std::string::npos)
      << created.error().message();
}

TEST_F(S3Client, ServerDown) {
  auto c = *minio::NewS3Client({"127.0.0.1:1", "k", "s"});
  auto exists = minio::BucketExists(none_, c, "abc");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(),
            "checking bucket existence: HEAD http://127.0.0.1:1/abc: connecting to 127.0.0.1:1: "
            "connection refused");
}

}  // namespace
}  // namespace qv::testing
