/*
 * Computes the request signature from first principles: sha1() hashes, hmacSha1() builds an HMAC
 * on top of it, base64() encodes the 20-byte MAC, and requestSignature() builds the signed text
 * from the URL and the sorted parameters. The functions share no state; each works on its own
 * copies.
 */
#include "sign.hpp"

#include <algorithm>

namespace tallix {

namespace {

// n must be 1..31, since n of 0 would shift by 32; the callers pass only 1, 5 and 30.
uint32_t rotl(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

}  // namespace

std::array<uint8_t, 20> sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  // The 0x80 byte, the zeros and the 8-byte big-endian bit count fill whole 64-byte blocks: empty
  // input makes one block, and 56 bytes make two.
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (i * 8)) & 0xFF);
  for (size_t chunk = 0; chunk < msg.size(); chunk += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      auto b = [&](int k) {
        return static_cast<uint32_t>(static_cast<uint8_t>(msg[chunk + 4 * i + k]));
      };
      w[i] = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    }
    // Expands the 16 words of the chunk to 80, one word for each step below.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<uint8_t, 20> out{};
  // Each state word is written out big-endian, most significant byte first.
  for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::array<uint8_t, 20> hmacSha1(std::string_view key, std::string_view data) {
  std::string k(key);
  // Keys longer than the 64-byte block are hashed to 20 bytes first.
  if (k.size() > 64) {
    auto digest = sha1(k);
    k.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  // Shorter keys, and hashed ones, are padded with zeros to the block size.
  k.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (size_t i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  // The inner hash covers the padded key with the data; the outer hash covers the other padded key
  // with that digest.
  auto innerDigest = sha1(inner + std::string(data));
  return sha1(outer + std::string(reinterpret_cast<const char*>(innerDigest.data()), 20));
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Writing i + 2 < size keeps the test from wrapping for input shorter than 3 bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                 (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A trailing 1 or 2 bytes give 2 or 3 characters plus padding: "ab" gives "YWI=".
  if (size_t left = bytes.size() - i; left > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string requestSignature(std::string_view authToken, std::string_view url,
                             const Params& params) {
  // Sorts a copy, so the caller's params stay as given.
  Params sorted = params;
  // Sorted by name; values of one name keep their order, as the validators do.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string data(url);
  // For params (b,2), (a,1), (a,0), data becomes url followed by "a1a0b2".
  for (const auto& [name, value] : sorted) data += name + value;
  auto mac = hmacSha1(authToken, data);
  return base64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace tallix
