/*
 * Implements the parts of Signature V4: path and query encoding, the HMAC and MD5 digests through
 * OpenSSL, the timestamp format, and signV4. signV4 turns a SigningInput into a canonical request,
 * a string to sign, a derived key and the Authorization value. The functions hold no state;
 * callers build canonical_uri with uriEncode and canonical_query with canonicalQuery before
 * calling signV4.
 */
#include "minio/sigv4.hpp"

#include "base/encoding.hpp"
#include "base/strings.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

namespace qv::minio {
namespace {

// Leading and trailing blanks removed, inner runs collapsed to one space.
std::string trimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank only sets a flag, and the single space is written before the next non-blank.
      // Leading blanks vanish because out is still empty, and trailing ones because no character
      // follows: "  a  b  " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string uriEncode(std::string_view bytes, bool keep_slash) {
  return base::percent_encode(bytes, keep_slash ? "/" : "");
}

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Pairs are sorted after encoding, by encoded name then encoded value. Duplicate names therefore
  // come out ordered by value, and an empty value still yields "name=".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string md5Base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  unsigned char b64[64];
  // An MD5 digest of 16 bytes becomes 24 Base64 characters, well inside the buffer; n excludes the
  // NUL that EVP_EncodeBlock appends.
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string amzDate(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r gives UTC whatever the local time zone is.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature signV4(const SigningInput& in) {
  // Several values of one name are joined with ','; the map keeps names sorted.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : in.headers) {
    auto key = base::toLower(name);
    auto v = trimAll(value);
    auto [it, inserted] = headers.emplace(key, v);
    // A repeated name keeps its first value and appends later ones in input order.
    if (!inserted) it->second += "," + v;
  }
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }

  Signature s;
  // canonical_headers already ends in a newline, so the added newline leaves an empty line before
  // the signed header list.
  s.canonical_request = in.method + "\n" + in.canonical_uri + "\n" + in.canonical_query + "\n" +
                        canonical_headers + "\n" + signed_headers + "\n" + in.payload_hash;
  // The first eight characters of amz_date are its YYYYMMDD day, which scopes both the credential
  // and the first derived key.
  const std::string date = in.amz_date.substr(0, 8);
  const std::string scope = date + "/" + in.region + "/" + in.service + "/aws4_request";
  s.string_to_sign = "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" +
                     base::sha256_hex(s.canonical_request);

  std::string key = hmacSha256("AWS4" + in.secret_key, date);
  key = hmacSha256(key, in.region);
  key = hmacSha256(key, in.service);
  key = hmacSha256(key, "aws4_request");
  auto mac = hmacSha256(key, s.string_to_sign);
  s.signature = base::hex_encode(mac);
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + in.access_key + "/" + scope +
                    ", SignedHeaders=" + signed_headers + ", Signature=" + s.signature;
  return s;
}

}  // namespace qv::minio
