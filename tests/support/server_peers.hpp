#pragma once

#include "minio/s3.hpp"
#include "tests/support/minio/peers.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// A test suite that shares a throw-away PostgreSQL server and the object-store peers, started
// before its first test and stopped after its last, and gives each test an installed home of its
// own (a stack file is all the resource commands look for). Each test fails or is skipped
// (QV_PEER_MISSING) when the peers could not start.
namespace qv::testing {

class ServerPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = PgServer::start("peers-admin", &why_).release();
    if (pg_) minio_ = MinioPeers::start(&why_).release();
  }
  static void TearDownTestSuite() {
    delete minio_;
    delete pg_;
    minio_ = nullptr;
    pg_ = nullptr;
  }
  void SetUp() override {
    if (!pg_ || !minio_) QV_PEER_MISSING("PostgreSQL and object-store peers: " + why_);
    std::filesystem::create_directories(home_.file("qv"));
    writeFile(home_.file("qv/compose.yml"), "services: {}\n");
  }

  // qv with the database server and an object-store endpoint: the whole MinIO (the oracle in
  // front of the S3 server) by default, or the S3 server alone, which has no admin API.
  RunResult qv(const std::vector<std::string>& args, const std::string& dir,
               bool adminAPI = true) const {
    RunOptions o;
    o.env = pg_->env();
    for (const auto& [k, v] : minio_->env()) o.env[k] = v;
    if (!adminAPI) o.env["QV_MINIO_ADDR"] = minio_->s3Address();
    o.env["QV_HOME"] = home_.file("qv");
    o.env["HOME"] = home_.path();
    o.dir = dir;
    return runQv(args, o);
  }
  std::string adminQuery(const std::string& sql) const {
    auto r = pg_->psql("qv", sql);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }
  minio::S3Client s3() const {
    auto s3 =
        minio::NewS3Client({minio_->s3Address(), MinioPeers::kRootUser, MinioPeers::kRootPassword});
    EXPECT_TRUE(s3) << s3.error().message();
    return *s3;
  }
  bool bucket(const std::string& name) const {
    auto e = minio::BucketExists({}, s3(), name);
    EXPECT_TRUE(e) << e.error().message();
    return e && *e;
  }

  static inline PgServer* pg_ = nullptr;
  static inline MinioPeers* minio_ = nullptr;
  static inline std::string why_;
  TempDir home_;
};

}  // namespace qv::testing
