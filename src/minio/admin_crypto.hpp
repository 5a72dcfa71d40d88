#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// The encryption MinIO's administration API wants around sensitive request bodies (and uses on
// some answers): a key derived from the root password, then an AEAD stream.
//
//   salt (32) | algorithm id (1) | nonce prefix (8) | fragments of <= 16384 bytes, each + 16-byte
//   tag
//
// Each fragment i (from 1) is sealed under nonce prefix || LE32(i) with associated data
// flag || T0, where flag is 0x80 on the last fragment and 0x00 before it, and T0 is the tag of
// sealing nothing under nonce prefix || LE32(0).
namespace qv::minio {

enum class AdminCipher : std::uint8_t {
  Argon2idAESGCM = 0x00,
  Argon2idChaCha20Poly1305 = 0x01,
  PBKDF2AESGCM = 0x02,
};

// Encrypts with a random salt and nonce prefix.
base::Result<std::string> EncryptData(std::string_view password, std::string_view plaintext,
                                      AdminCipher cipher = AdminCipher::Argon2idAESGCM);
// Encrypts with the given salt (32 bytes) and nonce prefix (8 bytes); for known-answer tests.
base::Result<std::string> EncryptDataWith(std::string_view password, std::string_view plaintext,
                                          AdminCipher cipher, std::string_view salt,
                                          std::string_view nonce);
// Accepts all three algorithms. Fails on a wrong password, any change, truncation or an
// unknown algorithm.
base::Result<std::string> DecryptData(std::string_view password, std::string_view data);

// The 32-byte key for a salt; exposed so tests can isolate key-derivation faults.
base::Result<std::string> deriveAdminKey(std::string_view password, std::string_view salt,
                                         AdminCipher cipher);

}  // namespace qv::minio
