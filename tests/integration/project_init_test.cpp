// qv project init with resources, through the built binary against a throw-away PostgreSQL
// server and the object-store peers: it makes nothing until every check passed, and a step that
// fails removes what the earlier steps made.
#include "base/json.hpp"
#include "minio/s3.hpp"
#include "tests/support/server_peers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class ProjectInitResources : public ServerPeersTest {
 protected:
  std::string checkout(const std::string& name) const {
    std::string dir = home_.file(name);
    fs::create_directories(dir);
    writeFile(dir + "/compose.yml", "services:\n  web:\n    image: example/web\n");
    return dir;
  }
  bool databaseOrRole(const std::string& name) const {
    return adminQuery("SELECT (SELECT count(*) FROM pg_database WHERE datname = '" + name +
                      "') + (SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "')") != "0";
  }
  base::Json state() const {
    auto text = readFile(home_.file("qv/state.json"));
    return text.empty() ? base::Json::object() : base::parse_json(text).value;
  }
  // Nothing of the project anywhere: server, state, central config, checkout.
  void expectNothingLeft(const std::string& name, const std::string& dir) const {
    EXPECT_FALSE(databaseOrRole(name));
    EXPECT_FALSE(bucket(name));
    auto st = state();
    EXPECT_FALSE(st.contains("databases") && st["databases"].contains(name)) << st.dump();
    EXPECT_FALSE(st.contains("buckets") && st["buckets"].contains(name)) << st.dump();
    EXPECT_FALSE(fs::exists(home_.file("qv/projects/" + name)));
    EXPECT_FALSE(fs::exists(dir + "/qv.yml"));
  }
};

// The bucket step fails after the database, its role and its record were made (the endpoint
// has no admin API, so the bucket is made and its user is not): all of it is removed again.
TEST_F(ProjectInitResources, AFailedBucketStepLeavesNothing) {
  std::string dir = checkout("halfway");
  auto r = qv({"project", "init", "--non-interactive", "--postgres", "--s3"}, dir, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Created database \"halfway\""), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Removed bucket \"halfway\" again.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Removed database \"halfway\" and its user again.\n"), std::string::npos)
      << r.err;
  expectNothingLeft("halfway", dir);

  // With the whole object store the same init then goes through.
  auto ok = qv({"project", "init", "--non-interactive", "--postgres", "--s3"}, dir);
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(databaseOrRole("halfway"));
  EXPECT_TRUE(bucket("halfway"));
  EXPECT_TRUE(state()["databases"].contains("halfway"));
  EXPECT_TRUE(state()["buckets"].contains("halfway"));
  EXPECT_TRUE(fs::exists(dir + "/qv.yml"));
}

// Refused before anything is made: a database or role, or a bucket, that the servers have but
// the state does not; a name that breaks the rule. The other resource is not made either.
TEST_F(ProjectInitResources, RefusedBeforeAnythingIsMade) {
  adminQuery("CREATE ROLE takenrole LOGIN");
  ASSERT_TRUE(minio::CreateBucket({}, s3(), "takenbucket"));

  struct Case {
    std::string name, message;
  };
  const Case cases[] = {
      {"takenrole",
       "database \"takenrole\" already exists in Postgres but is not tracked by qv — refusing "
       "to clobber"},
      {"takenbucket",
       "bucket \"takenbucket\" already exists in MinIO but is not tracked by qv — refusing to "
       "clobber"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = checkout(c.name);
    auto r = qv({"project", "init", "--non-interactive", "--postgres", "--s3"}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home_.file("qv/projects/" + c.name)));
    EXPECT_FALSE(fs::exists(dir + "/qv.yml"));
    EXPECT_EQ(state().value("databases", base::Json::object()).size(), 0u);
  }
  EXPECT_EQ(adminQuery("SELECT count(*) FROM pg_database WHERE datname = 'takenrole'"), "0");
  EXPECT_FALSE(bucket("takenrole"));

  // A directory named MyShop: refused, naming the name to use, before the servers are asked.
  std::string dir = checkout("MyShop");
  auto r = qv({"project", "init", "--non-interactive", "--postgres", "--s3"}, dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("; pass --name myshop\n"), std::string::npos) << r.err;
  expectNothingLeft("myshop", dir);
  expectNothingLeft("MyShop", dir);
}

}  // namespace
}  // namespace qv::testing
