// qv bucket create / qv bucket rm through the built binary against the S3 test server and the
// admin oracle behind one endpoint.
#include "base/json.hpp"
#include "minio/admin.hpp"
#include "minio/s3.hpp"
#include "tests/support/minio/peers.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

namespace qv::testing {
namespace {

class BucketCommands : public MinioPeersTest {
 protected:
  void SetUp() override {
    MinioPeersTest::SetUp();
    // The commands work only in an installed home; its stack file is all they look for here.
    writeFile(home_.file("compose.yml"), "services: {}\n");
  }
  RunResult qv(const std::vector<std::string>& args, const std::string& input = "") const {
    RunOptions o;
    o.env = peers_->env();
    o.env["QV_HOME"] = home_.path();
    o.input = input;
    return runQv(args, o);
  }
  base::Json state() const {
    auto text = readFile(home_.file("state.json"));
    return text.empty() ? base::Json() : base::parse_json(text).value;
  }
  minio::S3Client s3() const {
    return *minio::NewS3Client(
        {peers_->s3Address(), MinioPeers::kRootUser, MinioPeers::kRootPassword});
  }
  bool bucketOnServer(const std::string& name) const {
    auto e = minio::BucketExists({}, s3(), name);
    EXPECT_TRUE(e) << e.error().message();
    return e && *e;
  }
  void putObjects(const std::string& bucket, const std::vector<std::string>& keys) const {
    for (const auto& k : keys) ASSERT_TRUE(minio::PutObject(s3(), bucket, k, "data")) << k;
  }
  // Creates the bucket through qv and returns the printed secret.
  std::string create(const std::string& name) const {
    auto r = qv({"bucket", "create", name});
    EXPECT_EQ(r.code, 0) << r.err;
    std::smatch m;
    std::regex re("S3_SECRET_ACCESS_KEY=([A-Za-z0-9]+)\n");
    EXPECT_TRUE(std::regex_search(r.out, m, re)) << r.out;
    return m.size() > 1 ? m[1].str() : "";
  }

  TempDir home_;
};

// The bucket, a user of the same name with the printed secret, enabled, and a policy confined
// to the bucket; then --force --yes empties and removes all of it and the record.
TEST_F(BucketCommands, CreateThenForceRemove) {
  auto r = qv({"bucket", "create", "shop"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("Created bucket \"shop\" and user \"shop\".\n"
                                          "S3_ENDPOINT=http://store:9000\n"
                                          "S3_REGION=us-east-1\n"
                                          "S3_ACCESS_KEY_ID=shop\n"
                                          "S3_SECRET_ACCESS_KEY=([A-Za-z0-9]{40})\n"
                                          "S3_BUCKET=shop\n"
                                          "S3_PUBLIC_URL=https://store.test/shop\n")))
      << r.out;
  const std::string secret = m[1];

  EXPECT_TRUE(bucketOnServer("shop"));
  auto admin = peers_->adminState();
  EXPECT_EQ(admin["users"]["shop"]["secretKey"], secret);
  EXPECT_EQ(admin["users"]["shop"]["status"], "enabled");
  EXPECT_EQ(admin["users"]["shop"]["policies"], base::Json::array({"shop"}));
  EXPECT_EQ(admin["policies"]["shop"],
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:ListBucket"],)"
            R"("Resource":["arn:aws:s3:::shop"]},{"Effect":"Allow","Action":["s3:GetObject",)"
            R"("s3:PutObject","s3:DeleteObject"],"Resource":["arn:aws:s3:::shop/*"]}]})");
  auto rec = state()["buckets"]["shop"];
  EXPECT_EQ(rec["name"], "shop");
  EXPECT_EQ(rec["access_key"], "shop");
  EXPECT_EQ(rec["secret_key"], secret);

  putObjects("shop", {"top.txt", "a/b/c.txt", "a/b/d/e f.txt"});
  r = qv({"bucket", "rm", "shop", "--force", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed bucket \"shop\".\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(bucketOnServer("shop"));
  admin = peers_->adminState();
  EXPECT_FALSE(admin["users"].contains("shop"));
  EXPECT_FALSE(admin["policies"].contains("shop"));
  EXPECT_FALSE(state()["buckets"].contains("shop"));
}

TEST_F(BucketCommands, CreateIsIdempotentAgainstTheState) {
  auto r = qv({"bucket", "create", "media", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = base::parse_json(r.out).value;
  const std::string secret = doc["secret_access_key"];
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex("\\{\n    \"name\": \"media\",\n    \"endpoint\": \"http://store:9000\",\n"
                 "    \"region\": \"us-east-1\",\n    \"access_key_id\": \"media\",\n"
                 "    \"secret_access_key\": \"[A-Za-z0-9]{40}\",\n    \"bucket\": \"media\",\n"
                 "    \"public_url\": \"https://store.test/media\",\n"
                 "    \"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n\\}\n")))
      << r.out;

  // Recorded: the stored credentials again, MinIO not asked (the bucket is gone from the
  // server, yet the answer is the record).
  ASSERT_TRUE(minio::RemoveBucket({}, s3(), "media"));
  r = qv({"bucket", "create", "media", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto again = base::parse_json(r.out).value;
  EXPECT_EQ(again["secret_access_key"], secret);
  EXPECT_EQ(again["exists"], true);
  EXPECT_FALSE(again.contains("created_at"));
  EXPECT_FALSE(bucketOnServer("media"));

  r = qv({"bucket", "create", "media"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "Bucket \"media\" already exists (tracked by qv).\n");
  EXPECT_NE(r.out.find("S3_SECRET_ACCESS_KEY=" + secret + "\n"), std::string::npos);
}

TEST_F(BucketCommands, CreateRefusals) {
  ASSERT_TRUE(minio::CreateBucket({}, s3(), "stray"));
  auto r = qv({"bucket", "create", "stray"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bucket \"stray\" already exists in MinIO but is not tracked by qv — "
                       "refusing to clobber. If this bucket is safe to overwrite, remove it "
                       "manually first"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(peers_->adminState()["users"].contains("stray"));

  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"", "bucket name cannot be empty"},
      {"ab", "checking bucket existence: Bucket name cannot be shorter than 3 characters"},
      {"a..b", "checking bucket existence: Bucket name contains invalid characters"},
      // Upper case passes the lenient check of the existence call and is refused before the
      // creation request.
      {"Shop", "creating bucket Shop: Bucket name contains invalid characters"},
  };
  for (const auto& c : cases) {
    r = qv({"bucket", "create", c.name});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_TRUE(state()["buckets"].empty() || state().is_null());

  RunOptions o;
  o.env = peers_->env();
  o.env["QV_HOME"] = home_.path();
  o.env["QV_MINIO_ADDR"] = "127.0.0.1:1";
  auto down = runQv({"bucket", "create", "down"}, o);
  EXPECT_EQ(down.code, 1);
  EXPECT_NE(down.err.find("checking bucket existence: HEAD http://127.0.0.1:1/down: "),
            std::string::npos)
      << down.err;
}

// Every row of the state-versus-server table for rm.
TEST_F(BucketCommands, RemoveStateVersusServer) {
  // Neither side.
  auto r = qv({"bucket", "rm", "nowhere", "--yes", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n    \"name\": \"nowhere\",\n    \"removed\": false,\n"
            "    \"notice\": \"bucket \\\"nowhere\\\" does not exist — nothing to do\"\n}\n");
  r = qv({"bucket", "rm", "nowhere"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bucket \"nowhere\" does not exist — nothing to do\n");

  // In the state only: the record goes, user and policy are not looked for.
  create("ghost");
  ASSERT_TRUE(minio::RemoveBucket({}, s3(), "ghost"));
  peers_->resetAdmin();
  r = qv({"bucket", "rm", "ghost"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bucket \"ghost\" was in state but not found in MinIO — removed from state\n");
  EXPECT_FALSE(state()["buckets"].contains("ghost"));
  EXPECT_TRUE(peers_->adminState()["requests"].empty());

  // In MinIO only: removed there; the missing user becomes a note and a notice part, the
  // policy (absent, which MinIO accepts) goes quietly.
  ASSERT_TRUE(minio::CreateBucket({}, s3(), "loose"));
  r = qv({"bucket", "rm", "loose", "--yes", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "Note: could not remove user \"loose\": removing user loose: The specified user does "
            "not exist.\n");
  auto doc = base::parse_json(r.out).value;
  EXPECT_EQ(doc["removed"], true);
  EXPECT_EQ(doc["notice"],
            "bucket \"loose\" was in MinIO but not tracked by qv — removed from MinIO; user "
            "\"loose\" not removed");
  EXPECT_FALSE(bucketOnServer("loose"));

  // Recorded but its user vanished: best effort, the record still goes.
  create("half");
  ASSERT_TRUE(minio::httpDo({"POST", peers_->address(), "/oracle/reset", {}, {}}));
  r = qv({"bucket", "rm", "half", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed bucket \"half\".\n");
  EXPECT_EQ(r.err,
            "Note: could not remove user \"half\": removing user half: The specified user does "
            "not exist.\nuser \"half\" not removed\n");
  EXPECT_FALSE(state()["buckets"].contains("half"));
}

TEST_F(BucketCommands, RemoveConfirmation) {
  create("conf");
  putObjects("conf", {"x/1", "x/y/2", "z/3"});

  // Objects without --force: refused before any question.
  auto r = qv({"bucket", "rm", "conf"}, "yes\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bucket \"conf\" contains 3 object(s); use --force to delete them"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Type"), std::string::npos);

  const std::string warning =
      "This will permanently delete bucket 'conf' and all its objects (3 objects).\n"
      "Type \"yes\" to continue: ";
  struct Case {
    std::string input;
  } declines[] = {{"YES\n"}, {"y\n"}, {"yes please\n"}, {"\n"}};
  for (const auto& c : declines) {
    r = qv({"bucket", "rm", "conf", "--force"}, c.input);
    EXPECT_EQ(r.code, 0) << c.input;
    EXPECT_EQ(r.err, warning + "Aborted.\n") << c.input;
    EXPECT_EQ(r.out, "");
  }
  r = qv({"bucket", "rm", "conf", "--force"}, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, warning +
                       "\nError: standard input is not a terminal; pass --yes\n"
                       "standard input is not a terminal; pass --yes\n");
  EXPECT_TRUE(bucketOnServer("conf"));
  EXPECT_TRUE(state()["buckets"].contains("conf"));
  EXPECT_TRUE(peers_->adminState()["users"].contains("conf"));

  r = qv({"bucket", "rm", "conf", "--force"}, "  yes \n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, warning);
  EXPECT_EQ(r.out, "Removed bucket \"conf\".\n");
  EXPECT_FALSE(bucketOnServer("conf"));

  // An empty recorded bucket needs no --force, but still asks, in the short form.
  create("bare");
  r = qv({"bucket", "rm", "bare"}, "yes\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "This will permanently delete bucket 'bare' and all its objects.\n"
            "Type \"yes\" to continue: ");
  EXPECT_EQ(r.out, "Removed bucket \"bare\".\n");
  EXPECT_FALSE(state()["buckets"].contains("bare"));
  auto admin = peers_->adminState();
  EXPECT_FALSE(admin["users"].contains("bare"));
  EXPECT_FALSE(admin["policies"].contains("bare"));
}

// Two creations of one name at once: the state lock, held across the MinIO work, makes the
// second wait and then find the first one's record instead of clobbering.
TEST_F(BucketCommands, ConcurrentCreatesOfOneName) {
  auto a = std::async(std::launch::async, [&] {
    return qv({"bucket", "create", "race", "--json"});
  });
  auto b = std::async(std::launch::async, [&] {
    return qv({"bucket", "create", "race", "--json"});
  });
  auto ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.code, 0) << ra.err;
  ASSERT_EQ(rb.code, 0) << rb.err;
  auto da = base::parse_json(ra.out).value, db = base::parse_json(rb.out).value;
  EXPECT_EQ(da.value("exists", false) + db.value("exists", false), 1) << ra.out << rb.out;
  EXPECT_EQ(da["secret_access_key"], db["secret_access_key"]);
  EXPECT_EQ(peers_->adminState()["users"]["race"]["secretKey"], da["secret_access_key"]);
}

// bucket ls --check against the S3 server and the admin oracle: a recorded bucket whose user was
// removed behind qv's back, and a bucket nobody recorded, are marked. The peers are shared by the
// suite, so the checks look for lines rather than the whole output.
TEST_F(BucketCommands, ListCheckMarksDrift) {
  create("inv-keep");
  create("inv-nouser");
  auto admin =
      minio::NewAdminClient({peers_->address(), MinioPeers::kRootUser, MinioPeers::kRootPassword});
  ASSERT_TRUE(admin);
  ASSERT_TRUE(minio::RemoveUser({}, *admin, "inv-nouser"));
  ASSERT_TRUE(minio::CreateBucket({}, s3(), "inv-stray"));

  auto users = minio::ListUsers({}, *admin);
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_NE(std::find(users->begin(), users->end(), "inv-keep"), users->end());
  EXPECT_EQ(std::find(users->begin(), users->end(), "inv-nouser"), users->end());

  auto r = qv({"bucket", "ls", "--check"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("inv-keep\tinv-keep\t", 0), 0u) << r.out;
  for (const auto& line :
       {std::string("\tok\ninv-nouser\tinv-nouser\t"), std::string("\tuser missing\n"),
        std::string("inv-stray\t-\t-\tunrecorded bucket\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }

  auto json = qv({"bucket", "ls", "--check", "--json"});
  EXPECT_EQ(json.code, 1);
  auto doc = base::parse_json(json.out);
  ASSERT_EQ(doc.error, "") << json.out;
  ASSERT_EQ(doc.value["buckets"].size(), 2u);
  EXPECT_EQ(
      doc.value["buckets"][1]["drift"],
      base::parse_json(R"([{"kind": "user", "name": "inv-nouser", "problem": "missing"}])").value);
}

}  // namespace
}  // namespace qv::testing
