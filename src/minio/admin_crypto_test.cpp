#include "minio/admin_crypto.hpp"

#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace qv::minio {
namespace {

namespace fs = std::filesystem;
const fs::path kDir = fs::path(QV_SOURCE_DIR) / "tests/support/fixtures/minio-admin-vectors";

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string largePlain(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((31 * i + 7) % 256);
  return s;
}

// Every ciphertext the MinIO admin library made: ours opens the good ones, refuses the bad
// ones, and, given the same salt and nonce, seals the plaintext to exactly the same bytes.
TEST(AdminCrypto, KnownAnswers) {
  auto manifest = nlohmann::json::parse(testing::readFile(kDir / "manifest.json"));
  int ok = 0, bad = 0;
  for (const auto& v : manifest["vectors"]) {
    const std::string name = v["ciphertext"];
    const std::string cipher_text = testing::readFile(kDir / name);
    const std::string password = v["password"];
    auto got = DecryptData(password, cipher_text);
    if (v["expect"] == "fail") {
      EXPECT_FALSE(got) << name;
      ++bad;
      continue;
    }
    const std::string plain = testing::readFile(kDir / v["plaintext"].get<std::string>());
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(*got, plain) << name;

    auto cipher = static_cast<AdminCipher>(v["algorithm_id"].get<int>());
    auto salt = unhex(v["salt_hex"]);
    auto key = deriveAdminKey(password, salt, cipher);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, unhex(v["derived_key_hex"])) << name;
    auto sealed = EncryptDataWith(password, plain, cipher, salt, unhex(v["nonce_prefix_hex"]));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(*sealed == cipher_text) << name << ": re-encryption differs";
    ++ok;
  }
  EXPECT_EQ(ok, 9);
  EXPECT_EQ(bad, 3);
}

// Lengths follow 41 + P + 16 * fragments; round trips survive fragment boundaries; the header
// carries the algorithm; truncation at a boundary, appended bytes and a wrong password fail.
TEST(AdminCrypto, RoundTripsAcrossFragmentBoundaries) {
  struct Case {
    size_t size;
    size_t fragments;
  } cases[] = {{0, 1}, {1, 1}, {38, 1}, {16383, 1}, {16384, 1}, {16385, 2}, {32768, 2}, {32769, 3}};
  for (auto cipher : {AdminCipher::Argon2idAESGCM, AdminCipher::Argon2idChaCha20Poly1305,
                      AdminCipher::PBKDF2AESGCM}) {
    for (const auto& c : cases) {
      // The stream layer is shared by all three; Argon2id costs a second per derivation here,
      // so it sees only the two ends of the table.
      if (cipher != AdminCipher::PBKDF2AESGCM && c.size != 0 && c.size != 32769) continue;
      auto plain = largePlain(c.size);
      auto sealed = EncryptData("kettlebink", plain, cipher);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->size(), 41 + c.size + 16 * c.fragments) << c.size;
      EXPECT_EQ(static_cast<std::uint8_t>((*sealed)[32]), static_cast<std::uint8_t>(cipher));
      auto opened = DecryptData("kettlebink", *sealed);
      ASSERT_TRUE(opened) << c.size << ": " << opened.error().message();
      EXPECT_TRUE(*opened == plain) << c.size;
    }
  }
  auto sealed = EncryptData("kettlebink", largePlain(32768), AdminCipher::PBKDF2AESGCM);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(DecryptData("kettlebink", sealed->substr(0, 41 + 16400))) << "cut at a boundary";
  EXPECT_FALSE(DecryptData("kettlebink", *sealed + "x")) << "appended byte";
  EXPECT_FALSE(DecryptData("kettlebinK", *sealed)) << "wrong password";
  std::string unknown = *sealed;
  unknown[32] = 3;
  EXPECT_FALSE(DecryptData("kettlebink", unknown)) << "unknown algorithm";
  EXPECT_FALSE(DecryptData("kettlebink", sealed->substr(0, 40))) << "shorter than a header";
}

}  // namespace
}  // namespace qv::minio
