// The admin client and its body encryption against the admin oracle, which runs MinIO's own
// admin library.
#include "minio/admin.hpp"
#include "minio/admin_crypto.hpp"
#include "tests/support/minio/peers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::testing {
namespace {

// Builds deterministic test data where byte i is (31*i+7) mod 256, so i=0 gives 7 and i=1 gives
// 38. Because 31 is odd, any 256 consecutive bytes hold every value once, zero included, which is
// why the string is sized up front rather than built from a C string.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((31 * i + 7) % 256);
  return s;
}

// Both encryption tests check this first and stop with the setup hint instead of failing when the
// binary is absent.
bool oracleBuilt() {
  return std::filesystem::exists(minioOracleBinary());
}

// Our ciphertexts, for each algorithm and across fragment boundaries, open in the real library.
TEST(AdminEncryption, LibraryDecryptsOurs) {
  if (!oracleBuilt()) QV_PEER_MISSING("admin oracle not built; run tests/support/minio/setup.sh");
  // The sizes include 0 and sit at, and one past, multiples of 16384 (16384, 16385, 32769), so
  // empty input, exact multiples and short trailing pieces are each sealed once.
  struct Case {
    minio::AdminCipher cipher;
    size_t size;
  } cases[] = {{minio::AdminCipher::Argon2idAESGCM, 38},
               {minio::AdminCipher::Argon2idAESGCM, 16385},
               {minio::AdminCipher::Argon2idChaCha20Poly1305, 70000},
               {minio::AdminCipher::PBKDF2AESGCM, 0},
               {minio::AdminCipher::PBKDF2AESGCM, 16384},
               {minio::AdminCipher::PBKDF2AESGCM, 32769}};
  for (const auto& c : cases) {
    auto plain = pattern(c.size);
    // The password contains a space, '/' and '+', and it reaches the oracle as a single argv
    // entry.
    auto sealed = minio::EncryptData("kettle bink/+", plain, c.cipher);
    ASSERT_TRUE(sealed);
    RunOptions o;
    // The oracle reads the sealed bytes from stdin and writes the plaintext to stdout.
    o.input = *sealed;
    auto r = runProgram({minioOracleBinary(), "decrypt", "kettle bink/+"}, o);
    EXPECT_EQ(r.code, 0) << "size " << c.size << ": " << r.err;
    EXPECT_TRUE(r.out == plain) << "size " << c.size;
    // The wrong password is the right one with the space, '/' and '+' removed, so a pass shows
    // that those characters take part in the key.
    auto wrong = runProgram({minioOracleBinary(), "decrypt", "kettlebink"}, o);
    EXPECT_NE(wrong.code, 0) << "wrong password accepted, size " << c.size;
  }
}

// The library's fresh ciphertexts open in ours.
TEST(AdminEncryption, WeDecryptTheLibrarys) {
  if (!oracleBuilt()) QV_PEER_MISSING("admin oracle not built; run tests/support/minio/setup.sh");
  for (size_t size : {size_t{0}, size_t{38}, size_t{16384}, size_t{40000}}) {
    RunOptions o;
    o.input = pattern(size);
    auto r = runProgram({minioOracleBinary(), "encrypt", "kettlebink"}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    // No cipher is passed here, so DecryptData must work out the algorithm from the bytes the
    // library produced.
    auto opened = minio::DecryptData("kettlebink", r.out);
    ASSERT_TRUE(opened) << size << ": " << opened.error().message();
    EXPECT_TRUE(*opened == o.input) << size;
  }
}

class AdminClient : public MinioPeersTest {
 protected:
  // Returns early when the base setup skipped or failed, so resetAdmin is only reached with a
  // usable peers_.
  void SetUp() override {
    MinioPeersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peers_->resetAdmin();
  }
  // The secret can be overridden so a test can build a client whose signatures the server rejects.
  // The factory's result is dereferenced without a check.
  minio::AdminClient client(const std::string& secret = MinioPeers::kRootPassword) const {
    return *minio::NewAdminClient({peers_->address(), MinioPeers::kRootUser, secret});
  }
  // A default-constructed std::stop_token has no stop state, so these calls are never asked to
  // stop.
  std::stop_token none_;
};

TEST_F(AdminClient, UserAndPolicyLifecycle) {
  auto c = client();
  auto created = minio::CreateUser(none_, c, "data", "s3cr3t-one-1234");
  ASSERT_TRUE(created) << created.error().message();
  auto policy = minio::CreateBucketPolicy(none_, c, "data", "data", "data");
  ASSERT_TRUE(policy) << policy.error().message();

  // The oracle's view of the server: stored users and policies, plus each admin request with its
  // body already decrypted.
  auto st = peers_->adminState();
  EXPECT_EQ(st["users"]["data"]["secretKey"], "s3cr3t-one-1234");
  EXPECT_EQ(st["users"]["data"]["status"], "enabled");
  EXPECT_EQ(st["users"]["data"]["policies"], base::Json::array({"data"}));
  EXPECT_EQ(st["policies"]["data"], minio::encodePolicy(minio::bucketPolicy("data")));
  // What went over the wire for add-user, as the library decrypted it.
  bool sawAddUser = false;
  // Matching the exact JSON text pins both the field order and the encoding of the add-user body.
  for (const auto& r : st["requests"])
    if (r["path"] == "/minio/admin/v3/add-user") {
      sawAddUser = true;
      EXPECT_EQ(r["body"], R"({"secretKey":"s3cr3t-one-1234","status":"enabled"})");
    }
  EXPECT_TRUE(sawAddUser);

  // Creating an existing user replaces its secret, keeps it enabled and keeps its policy.
  ASSERT_TRUE(minio::CreateUser(none_, c, "data", "s3cr3t-two-5678"));
  st = peers_->adminState();
  EXPECT_EQ(st["users"]["data"]["secretKey"], "s3cr3t-two-5678");
  EXPECT_EQ(st["users"]["data"]["status"], "enabled");
  EXPECT_EQ(st["users"]["data"]["policies"], base::Json::array({"data"}));

  // The policy is still attached to "data", so the server refuses and the client prefixes the
  // operation and policy name.
  auto inUse = minio::RemovePolicy(none_, c, "data");
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().message(),
            "removing policy data: The policy cannot be removed, as it is in use");

  // Removing the user frees the policy, which is why the same removal now succeeds.
  ASSERT_TRUE(minio::RemoveUser(none_, c, "data"));
  auto policyGone = minio::RemovePolicy(none_, c, "data");
  ASSERT_TRUE(policyGone) << policyGone.error().message();
  st = peers_->adminState();
  EXPECT_TRUE(st["users"].empty());
  EXPECT_FALSE(st["policies"].contains("data"));
}

TEST_F(AdminClient, ServerErrorsAreWrapped) {
  auto c = client();
  auto noUser = minio::RemoveUser(none_, c, "ghost");
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().message(), "removing user ghost: The specified user does not exist.");

  // The policy is stored even when attaching it fails; nothing is rolled back.
  auto attach = minio::CreateBucketPolicy(none_, c, "pol", "bkt", "nobody");
  ASSERT_FALSE(attach);
  EXPECT_EQ(attach.error().message(),
            "attaching policy pol to user nobody: The specified user does not exist.");
  EXPECT_TRUE(peers_->adminState()["policies"].contains("pol"));

  // The three-character secret is refused by the server, and its message is wrapped with the
  // operation and user name.
  auto shortSecret = minio::CreateUser(none_, c, "shorty", "abc");
  ASSERT_FALSE(shortSecret);
  EXPECT_EQ(shortSecret.error().message(), "creating user shorty: The secret key is invalid.");

  auto badKey = client("wrong-password");
  auto denied = minio::CreateUser(none_, badKey, "data", "s3cr3t-one-1234");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "creating user data: The request signature we calculated does not match the "
            "signature you provided. Check your key and signing method.");
  // The rejected signature means no user is stored, so the user table stays empty.
  EXPECT_TRUE(peers_->adminState()["users"].empty());
}

}  // namespace
}  // namespace qv::testing
