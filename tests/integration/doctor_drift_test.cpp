// qv doctor's drift check through the built binary against a throw-away PostgreSQL server and
// the object-store peers: the records match both servers, then each kind of drift is named.
#include "base/json.hpp"
#include "minio/admin.hpp"
#include "tests/support/server_peers.hpp"

#include <gtest/gtest.h>

namespace qv::testing {
namespace {

class DoctorDrift : public ServerPeersTest {
 protected:
  // The drift check of `qv doctor --json`. The other checks look at an engine and a stack that
  // are not there and are not looked at here.
  base::Json drift(int* code = nullptr) const {
    auto r = qv({"doctor", "--json"}, home_.path());
    if (code) *code = r.code;
    auto doc = base::parse_json(r.out);
    EXPECT_EQ(doc.error, "") << r.out << r.err;
    for (const auto& c : doc.value["checks"]) {
      if (c["name"] == "drift") return c;
    }
    ADD_FAILURE() << "no drift check in\n" << r.out;
    return base::Json::object();
  }
};

TEST_F(DoctorDrift, MatchesBothServersThenNamesEachDrift) {
  const std::vector<std::vector<std::string>> made = {{"db", "create", "keepdb"},
                                                      {"db", "create", "gonedb"},
                                                      {"bucket", "create", "keepbucket"},
                                                      {"bucket", "create", "nouser"}};
  for (const auto& args : made) {
    auto r = qv(args, home_.path());
    ASSERT_EQ(r.code, 0) << r.err;
  }
  base::Json check = drift();
  EXPECT_EQ(check["status"], "pass") << check.dump();
  EXPECT_EQ(check["found"], "2 database(s) and 2 bucket(s) recorded, each matching its server");
  EXPECT_EQ(check["fix"], "");

  // A recorded database and a recorded user gone from their servers; a database with its role
  // and a bucket that qv never made.
  adminQuery("DROP DATABASE gonedb");
  adminQuery("CREATE ROLE strays LOGIN");
  adminQuery("CREATE DATABASE strays OWNER strays");
  auto admin =
      minio::NewAdminClient({minio_->address(), MinioPeers::kRootUser, MinioPeers::kRootPassword});
  ASSERT_TRUE(admin) << admin.error().message();
  ASSERT_TRUE(minio::RemoveUser({}, *admin, "nouser"));
  ASSERT_TRUE(minio::CreateBucket({}, s3(), "straybucket"));

  int code = 0;
  check = drift(&code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(check["status"], "fail") << check.dump();
  const std::string found = check.value("found", "");
  for (const char* d : {"database gonedb is missing", "database strays is not recorded",
                        "role strays is not recorded", "user nouser is missing",
                        "bucket straybucket is not recorded"}) {
    EXPECT_NE(found.find(d), std::string::npos) << d << " in: " << found;
  }
  for (const char* kept : {"keepdb", "keepbucket"}) {
    EXPECT_EQ(found.find(kept), std::string::npos) << found;
  }
  EXPECT_NE(check.value("fix", "").find("qv db ls --check and qv bucket ls --check"),
            std::string::npos)
      << check.dump();
}

}  // namespace
}  // namespace qv::testing
