/*
 * Secure random bytes from OpenSSL, and passwords drawn from them by rejection sampling.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

namespace qv::base {

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  // For n of 0 the source is not called and the result is empty.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("reading random bytes: RAND_bytes failed");
  }
  return out;
}

Result<std::string> generatePassword(size_t length) {
  SystemRandom random;
  return generatePassword(random, length);
}

Result<std::string> generatePassword(Random& random, size_t length) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    // Twice the length per round leaves room for rejected bytes; rounds repeat until the password
    // is full, and a length of 0 never draws.
    auto chunk = random.bytes(length * 2);
    if (!chunk) return fail(std::move(chunk).error());
    for (unsigned char c : *chunk) {
      if (c >= 248) continue;  // 248 = 4 * 62: keeps the draw unbiased
      out += kAlphabet[c % 62];
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace qv::base
