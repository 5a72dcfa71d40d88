#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// AWS Signature Version 4 in the S3 flavour: the path is encoded once and never normalised.
// Pure functions; the caller passes the time, so tests can fix it.
namespace qv::minio {

// Bytes A-Z a-z 0-9 - _ . ~ are kept, '/' only when keep_slash, every other byte is %XY.
std::string uriEncode(std::string_view bytes, bool keep_slash);

// Query parameters (decoded) encoded, sorted by name then value, joined with '&'.
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

std::string hmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string md5Base64(std::string_view data);

// "YYYYMMDDTHHMMSSZ" for a Unix time.
std::string amzDate(std::int64_t unix_seconds);

struct SigningInput {
  std::string method;
  std::string canonical_uri;    // already encoded once (uriEncode(raw path, true))
  std::string canonical_query;  // already canonical (canonicalQuery)
  // Exactly the headers to sign (host and x-amz-date included); names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;
  std::string access_key;
  std::string secret_key;
  std::string amz_date;  // "YYYYMMDDTHHMMSSZ"
  std::string region = "us-east-1";
  std::string service = "s3";
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // 64 lower-case hex
  std::string authorization;  // the whole Authorization header value
};

Signature signV4(const SigningInput& in);

}  // namespace qv::minio
