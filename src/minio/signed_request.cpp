/*
 * Builds an HTTP request to the settings' endpoint and signs it with signV4. The path is encoded
 * once, the query canonicalised and the body hashed. The same encoded target, date, hash and extra
 * headers then go on the outgoing request, so the server can rebuild the signed form. The second
 * overload only supplies the current time.
 */
#include "minio/signed_request.hpp"

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "minio/sigv4.hpp"

namespace qv::minio {

HttpRequest signedRequest(const Settings& s, const std::string& method, const std::string& raw_path,
                          const QueryPairs& query, std::string body,
                          const std::vector<std::pair<std::string, std::string>>& extra_headers,
                          std::int64_t unix_seconds) {
  SigningInput in;
  in.method = method;
  in.canonical_uri = uriEncode(raw_path, true);
  in.canonical_query = canonicalQuery(query);
  // The body is hashed here, before it is moved into the request further down.
  in.payload_hash = base::sha256_hex(body);
  in.access_key = s.access_key;
  in.secret_key = s.secret_key;
  in.amz_date = amzDate(unix_seconds);
  // host is signed from s.address but not added to req.headers, because req.address carries it.
  // The Host sent must equal s.address for the signature to verify.
  in.headers = {
      {"host", s.address}, {"x-amz-date", in.amz_date}, {"x-amz-content-sha256", in.payload_hash}};
  for (const auto& h : extra_headers) in.headers.push_back(h);
  auto sig = signV4(in);

  HttpRequest req;
  req.method = method;
  req.address = s.address;
  req.target = in.canonical_uri;
  if (!in.canonical_query.empty()) req.target += "?" + in.canonical_query;
  req.headers = {{"X-Amz-Date", in.amz_date},
                 {"X-Amz-Content-Sha256", in.payload_hash},
                 {"Authorization", sig.authorization}};
  for (const auto& h : extra_headers) req.headers.push_back(h);
  req.body = std::move(body);
  return req;
}

HttpRequest signedRequest(const Settings& s, const std::string& method, const std::string& raw_path,
                          const QueryPairs& query, std::string body,
                          const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  return signedRequest(s, method, raw_path, query, std::move(body), extra_headers,
                       base::Time::now().unix_seconds);
}

}  // namespace qv::minio
