/*
 * Implements the admin body encryption. A 32-byte key is derived from the password and salt, and
 * T0 is computed by sealing nothing under sequence 0. The plaintext is then sealed in fragments of
 * up to 16384 bytes, each under the 8-byte prefix plus a little-endian sequence number. aead
 * handles one fragment in either direction through OpenSSL's EVP interface. EncryptDataWith writes
 * the header and the fragments, and EncryptData supplies a random salt and prefix. DecryptData
 * reads the header, derives the key and T0 again, and walks the fragments until it reaches the one
 * flagged last.
 */
#include "minio/admin_crypto.hpp"

#include "base/random.hpp"

#include <openssl/evp.h>

#include <argon2.h>

#include <memory>

namespace qv::minio {
namespace {

constexpr size_t kSaltSize = 32;
constexpr size_t kNonceSize = 8;
// The header is 41 bytes: salt, then the algorithm id byte, then the nonce prefix.
constexpr size_t kHeaderSize = kSaltSize + 1 + kNonceSize;
constexpr size_t kFragment = 16384;
constexpr size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER* aeadOf(AdminCipher c) {
  return c == AdminCipher::Argon2idChaCha20Poly1305 ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

// Builds the 12-byte AEAD nonce. For example, seq 1 appends 01 00 00 00 to the prefix, least
// significant byte first.
std::string nonceFor(std::string_view prefix, std::uint32_t seq) {
  std::string n(prefix);
  for (int i = 0; i < 4; ++i) n.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  return n;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Seals (or opens) one fragment. On open, `tag` is the expected tag; on seal it receives it.
bool aead(bool seal, AdminCipher cipher, std::string_view key, std::string_view nonce,
          std::string_view ad, std::string_view in, std::string& out, std::string& tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  const int enc = seal ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), aeadOf(cipher), nullptr, nullptr, nullptr, enc) != 1)
    return false;
  // The IV length is set between the two inits, before the key and nonce are loaded. The value 12
  // matches the 8-byte prefix plus the 4 counter bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return false;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), enc) != 1)
    return false;
  int len = 0;
  // Associated data is fed with a null output buffer, so it is authenticated but not encrypted.
  if (!ad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes(ad), static_cast<int>(ad.size())) != 1)
    return false;
  out.resize(in.size());
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                      bytes(in), static_cast<int>(in.size())) != 1)
    return false;
  if (!seal) {
    // When opening, the expected tag must be installed before Final. Final then fails on any
    // mismatch: a wrong key, changed bytes or a wrong last-fragment flag.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag,
                            const_cast<char*>(tag.data())) != 1)
      return false;
  }
  unsigned char final_block[32];
  if (EVP_CipherFinal_ex(ctx.get(), final_block, &len) != 1) return false;
  if (seal) {
    tag.resize(kTag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag, tag.data()) != 1) return false;
  }
  return true;
}

base::Result<std::string> firstTag(AdminCipher cipher, std::string_view key,
                                   std::string_view nonce) {
  std::string out, tag;
  // Sealing empty input under sequence 0 yields only a tag. That tag goes into every fragment's
  // associated data.
  if (!aead(true, cipher, key, nonceFor(nonce, 0), {}, {}, out, tag))
    return base::fail("encryption failed");
  return tag;
}

base::Result<AdminCipher> cipherOf(std::uint8_t id) {
  // The header byte selects the algorithm; any other value is refused before a key is derived.
  switch (id) {
    case 0x00:
      return AdminCipher::Argon2idAESGCM;
    case 0x01:
      return AdminCipher::Argon2idChaCha20Poly1305;
    case 0x02:
      return AdminCipher::PBKDF2AESGCM;
    default:
      return base::fail("invalid encryption algorithm ID");
  }
}

}  // namespace

base::Result<std::string> deriveAdminKey(std::string_view password, std::string_view salt,
                                         AdminCipher cipher) {
  std::string key(32, '\0');
  if (cipher == AdminCipher::PBKDF2AESGCM) {
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                          static_cast<int>(salt.size()), 8192, EVP_sha256(), 32,
                          reinterpret_cast<unsigned char*>(key.data())) != 1)
      return base::fail("deriving key: PBKDF2 failed");
    return key;
  }
  // Argon2id with time cost 1, memory cost 65536 KiB and parallelism 4, in the argument order of
  // argon2's raw API.
  int rc = argon2id_hash_raw(1, 65536, 4, password.data(), password.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return base::fail(std::string("deriving key: ") + argon2_error_message(rc));
  return key;
}

base::Result<std::string> EncryptDataWith(std::string_view password, std::string_view plaintext,
                                          AdminCipher cipher, std::string_view salt,
                                          std::string_view nonce) {
  if (salt.size() != kSaltSize || nonce.size() != kNonceSize)
    return base::fail("encrypting: bad salt or nonce size");
  auto key = deriveAdminKey(password, salt, cipher);
  if (!key) return base::fail(std::move(key).error());
  auto t0 = firstTag(cipher, *key, nonce);
  if (!t0) return base::fail(std::move(t0).error());

  std::string out;
  out.reserve(kHeaderSize + plaintext.size() + kTag * (plaintext.size() / kFragment + 1));
  out.append(salt);
  out.push_back(static_cast<char>(cipher));
  out.append(nonce);
  std::uint32_t seq = 1;
  size_t pos = 0;
  // A do-while loop, so that empty plaintext still yields one empty fragment and the output is 41
  // + 16 = 57 bytes.
  do {
    size_t n = std::min(kFragment, plaintext.size() - pos);
    // For example, 16385 bytes are sealed as 16384 then 1. Only the second fragment is last, so
    // the total is 41 + 16385 + 32 = 16458.
    bool last = pos + n == plaintext.size();
    std::string ad(1, static_cast<char>(last ? 0x80 : 0x00));
    ad += *t0;
    std::string sealed, tag;
    if (!aead(true, cipher, *key, nonceFor(nonce, seq++), ad, plaintext.substr(pos, n), sealed,
              tag))
      return base::fail("encrypting: cipher failed");
    out += sealed;
    out += tag;
    pos += n;
  } while (pos < plaintext.size());
  return out;
}

base::Result<std::string> EncryptData(std::string_view password, std::string_view plaintext,
                                      AdminCipher cipher) {
  auto salt = base::random_bytes(kSaltSize);
  if (!salt) return base::fail(std::move(salt).error());
  auto nonce = base::random_bytes(kNonceSize);
  if (!nonce) return base::fail(std::move(nonce).error());
  return EncryptDataWith(password, plaintext, cipher, *salt, *nonce);
}

base::Result<std::string> DecryptData(std::string_view password, std::string_view data) {
  // 57 bytes is the smallest valid message: a header plus the tag of one empty fragment.
  if (data.size() < kHeaderSize + kTag) return base::fail("decrypting: data too short");
  auto salt = data.substr(0, kSaltSize);
  auto cipher = cipherOf(static_cast<std::uint8_t>(data[kSaltSize]));
  if (!cipher) return base::wrap("decrypting", std::move(cipher).error());
  auto nonce = data.substr(kSaltSize + 1, kNonceSize);
  auto key = deriveAdminKey(password, salt, *cipher);
  if (!key) return base::fail(std::move(key).error());
  auto t0 = firstTag(*cipher, *key, nonce);
  if (!t0) return base::fail(std::move(t0).error());

  std::string out;
  auto rest = data.substr(kHeaderSize);
  std::uint32_t seq = 1;
  for (;;) {
    // Every fragment before the last is exactly 16384 + 16 bytes, so any remainder of at most that
    // size is the last one. For example, 32800 bytes after the header split into two full chunks,
    // and the second is flagged last.
    bool last = rest.size() <= kFragment + kTag;
    size_t n = last ? rest.size() : kFragment + kTag;
    // For example, one byte appended to those 32800 leaves 1 byte after two full chunks. That byte
    // is taken as the last fragment and is shorter than a tag, so decryption fails here.
    if (n < kTag) return base::fail("decrypting: unexpected end of data");
    std::string ad(1, static_cast<char>(last ? 0x80 : 0x00));
    ad += *t0;
    std::string tag(rest.substr(n - kTag, kTag)), opened;
    if (!aead(false, *cipher, *key, nonceFor(nonce, seq++), ad, rest.substr(0, n - kTag), opened,
              tag))
      return base::fail("decrypting: data is not authentic");
    out += opened;
    rest = rest.substr(n);
    // The loop returns only after a last-flagged fragment opens. So a cut at a fragment boundary
    // fails: the final chunk was sealed with flag 0x00 but is opened with 0x80.
    if (last) return out;
  }
}

}  // namespace qv::minio
