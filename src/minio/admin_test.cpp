#include "minio/admin.hpp"

#include <gtest/gtest.h>

namespace qv::minio {
namespace {

TEST(PolicyDocument, EncodesByteForByte) {
  EXPECT_EQ(encodePolicy(bucketPolicy("data")),
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:ListBucket"],)"
            R"("Resource":["arn:aws:s3:::data"]},{"Effect":"Allow","Action":["s3:GetObject",)"
            R"("s3:PutObject","s3:DeleteObject"],"Resource":["arn:aws:s3:::data/*"]}]})");
}

TEST(Clients, RefuseAnEndpointWithoutPort) {
  // One address per rejection branch: empty, no colon, colon first, colon last, and a '/' from a
  // scheme.
  for (const char* addr : {"", "localhost", ":9000", "localhost:", "http://localhost:9000"}) {
    auto admin = NewAdminClient(Settings{addr, "u", "p"});
    ASSERT_FALSE(admin) << addr;
    EXPECT_EQ(admin.error().message().rfind("creating MinIO admin client: ", 0), 0u);
  }
  EXPECT_TRUE(NewAdminClient(Settings{"127.0.0.1:9000", "u", "p"}));
}

}  // namespace
}  // namespace qv::minio
