/*
 * Tests the drift comparison and its descriptions. Each recorded database, role, bucket or user
 * absent from the server is reported as missing, carrying the record's key. Each server object
 * with no record is reported as unrecorded, with an empty key. The order of the reported drifts is
 * fixed.
 */
#include "inventory/drift.hpp"

#include <gtest/gtest.h>

namespace qv::inventory {
namespace {

// Builds a database record with a fixed password and an empty last field, so the cases differ only
// in name and user.
state::Database db(const std::string& name, const std::string& user) {
  return {name, user, "pw", {}};
}
state::Bucket bucket(const std::string& name, const std::string& key) {
  return {name, key, "secret", {}};
}

TEST(Drift, DatabasesAndRolesAgainstTheServer) {
  // One table row: the records keyed by name, the server's database and role names, and the drifts
  // expected in order.
  struct Case {
    const char* what;
    std::map<std::string, state::Database> records;
    PostgresObjects server;
    std::vector<Drift> want;
  };
  // Expected order: each record's missing database and then its role first, in record order; then
  // unrecorded databases sorted by name (alpha before zeta, though the server lists zeta first);
  // then unrecorded roles.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, {}, {}},
      {"in step", {{"shop", db("shop", "shop")}}, {{"shop"}, {"shop"}}, {}},
      {"database dropped behind qv's back",
       {{"shop", db("shop", "shop")}},
       {{}, {"shop"}},
       {{Kind::database, "shop", Problem::missing, "shop"}}},
      {"both gone, and a stranger of each kind",
       {{"shop", db("shop", "shop")}},
       {{"zeta", "alpha"}, {"mallory"}},
       {{Kind::database, "shop", Problem::missing, "shop"},
        {Kind::role, "shop", Problem::missing, "shop"},
        {Kind::database, "alpha", Problem::unrecorded, ""},
        {Kind::database, "zeta", Problem::unrecorded, ""},
        {Kind::role, "mallory", Problem::unrecorded, ""}}},
      // A fork's record is keyed by its database name; its role is the record's user.
      {"a role under another name than the database",
       {{"feat_x_abc123", db("feat_x_abc123", "feat_role")}},
       {{"feat_x_abc123"}, {"feat_x_abc123"}},
       {{Kind::role, "feat_role", Problem::missing, "feat_x_abc123"},
        {Kind::role, "feat_x_abc123", Problem::unrecorded, ""}}},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compareDatabases(c.records, c.server), c.want);
  }
}

TEST(Drift, BucketsAndUsersAgainstTheStore) {
  std::map<std::string, state::Bucket> records = {{"media", bucket("media", "media")},
                                                  {"shop", bucket("shop", "shop")}};
  // Bucket names, then user names. The media record is in step, shop's bucket exists but its user
  // does not, and leftover and someone have no records.
  StoreObjects server{{"shop", "media", "leftover"}, {"media", "someone"}};
  EXPECT_EQ(compareBuckets(records, server),
            (std::vector<Drift>{{Kind::user, "shop", Problem::missing, "shop"},
                                {Kind::bucket, "leftover", Problem::unrecorded, ""},
                                {Kind::user, "someone", Problem::unrecorded, ""}}));
  // Server lists naming exactly the recorded buckets and users give no drift.
  EXPECT_EQ(compareBuckets(records, {{"media", "shop"}, {"media", "shop"}}), std::vector<Drift>{});
}

TEST(Drift, DescriptionsNameTheObject) {
  // A description reads "<kind> <name>", then "is missing" or "is not recorded".
  EXPECT_EQ(describe({Kind::role, "shop", Problem::missing, "shop"}), "role shop is missing");
  EXPECT_EQ(describe({Kind::bucket, "old", Problem::unrecorded, ""}), "bucket old is not recorded");
  EXPECT_STREQ(kindName(Kind::user), "user");
  EXPECT_STREQ(problemName(Problem::unrecorded), "unrecorded");
}

}  // namespace
}  // namespace qv::inventory
