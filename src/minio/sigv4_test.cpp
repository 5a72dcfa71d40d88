/*
 * Tests the signer against vector directories. Each directory holds a request, a context with
 * credentials, region and service, and the expected canonical request, string to sign and
 * signature, plus the Authorization value for the S3 sets. Small helpers parse request.txt and
 * decode its path and query, so the signer has to re-encode them. The AWS suite takes its paths
 * raw and adds a fixed date itself. Unit tests then pin the encoding, query sorting and date
 * rules.
 */
#include "minio/sigv4.hpp"

#include "base/encoding.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace qv::minio {
namespace {

namespace fs = std::filesystem;

// Anchored at QV_SOURCE_DIR, so the vectors are found whatever directory the test runs in.
const fs::path kVectors = fs::path(QV_SOURCE_DIR) / "tests/support/fixtures/sigv4-vectors";

// Called only on the two characters after '%'; anything that is not a digit or a-f is treated as
// an upper-case letter.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two characters after it to decode; a shorter tail is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// request.txt: request line, Name:value lines, then an empty line and the body.
struct ParsedRequest {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

ParsedRequest parseRequest(const std::string& text) {
  ParsedRequest r;
  // The head ends at the first empty line; without one the whole text is head and the body stays
  // empty.
  auto end_of_head = text.find("\n\n");
  std::string head = text.substr(0, end_of_head);
  if (end_of_head != std::string::npos) r.body = text.substr(end_of_head + 2);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  auto sp1 = line.find(' ');
  // The target is whatever lies between the first and the last space of the request line.
  auto sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    // Split at the first colon only, so a value keeps its own colons and any blanks around it,
    // which signV4 has to trim.
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return r;
}

// Decoded query pairs from a query as it stands on the wire.
std::vector<std::pair<std::string, std::string>> queryPairs(const std::string& q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream parts(q);
  std::string part;
  while (std::getline(parts, part, '&')) {
    // Empty parts from "&&" or a trailing '&' are skipped, and a part without '=' becomes a name
    // with an empty value, as with "delete".
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace_back(percentDecode(part.substr(0, eq)),
                     eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1)));
  }
  return out;
}

// Matching lowers only the stored name, so the name argument must already be lower case. Returns
// the first match, or empty when the header is absent.
std::string headerValue(const ParsedRequest& r, std::string name) {
  for (const auto& [n, v] : r.headers) {
    std::string lower;
    for (char c : n)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == name) return v;
  }
  return {};
}

// s3-docs and s3-ops: the path is encoded once and the query canonical in request.txt, and every
// header there is signed. The test decodes them and lets the signer encode them again, so the
// encoding and sorting rules are checked, not just copied through.
class S3Vectors : public ::testing::TestWithParam<std::string> {};

TEST_P(S3Vectors, ReproducesEveryStep) {
  const fs::path dir = kVectors / GetParam();
  auto ctx = nlohmann::json::parse(testing::readFile(dir / "context.json"));
  auto req = parseRequest(testing::readFile(dir / "request.txt"));

  SigningInput in;
  in.method = req.method;
  in.canonical_uri = uriEncode(percentDecode(req.path), true);
  in.canonical_query = canonicalQuery(queryPairs(req.query));
  in.headers = req.headers;
  // The hash is read from the request's own header, because some vectors carry UNSIGNED-PAYLOAD
  // instead of a digest.
  in.payload_hash = headerValue(req, "x-amz-content-sha256");
  in.access_key = ctx["credentials"]["access_key_id"];
  in.secret_key = ctx["credentials"]["secret_access_key"];
  in.amz_date = headerValue(req, "x-amz-date");
  in.region = ctx["region"];
  in.service = ctx["service"];
  EXPECT_EQ(in.canonical_uri, req.path);
  EXPECT_EQ(in.canonical_query, req.query);
  if (in.payload_hash != "UNSIGNED-PAYLOAD") {
    EXPECT_EQ(in.payload_hash, base::sha256_hex(req.body));
  }

  auto sig = signV4(in);
  EXPECT_EQ(sig.canonical_request, testing::readFile(dir / "canonical-request.txt"));
  EXPECT_EQ(sig.string_to_sign, testing::readFile(dir / "string-to-sign.txt"));
  EXPECT_EQ(sig.signature, testing::readFile(dir / "signature.txt"));
  EXPECT_EQ(sig.authorization, testing::readFile(dir / "authorization.txt"));
  auto md5 = headerValue(req, "content-md5");
  // Only requests that carry content-md5 exercise md5Base64.
  if (!md5.empty()) {
    EXPECT_EQ(md5Base64(req.body), md5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sigv4, S3Vectors,
    ::testing::Values("s3-ops/head-bucket", "s3-ops/head-bucket-unsigned-payload",
                      "s3-ops/create-bucket", "s3-ops/delete-bucket",
                      "s3-ops/list-objects-v2-first-page", "s3-ops/list-objects-v2-next-page",
                      "s3-ops/delete-objects", "s3-ops/head-object-encoded-key",
                      "s3-docs/get-bucket-lifecycle", "s3-docs/get-object", "s3-docs/list-objects",
                      "s3-docs/put-object"),
    [](const auto& info) {
      // gtest accepts only letters, digits and '_' in test names, so the slashes and dashes of
      // directory names become '_'.
      std::string n = info.param;
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// The AWS suite: raw paths, queries as on the wire, x-amz-date added by the signer, the body
// hashed and x-amz-content-sha256 signed only where the case asks.
class AwsSuite : public ::testing::TestWithParam<std::string> {};

// Fills req as well as returning the input. The path is encoded from its raw form here, whereas
// the S3 sets decode it first.
SigningInput suiteInput(const std::string& name, ParsedRequest& req) {
  const fs::path dir = kVectors / "aws-suite" / name;
  auto ctx = nlohmann::json::parse(testing::readFile(dir / "context.json"));
  req = parseRequest(testing::readFile(dir / "request.txt"));
  SigningInput in;
  in.method = req.method;
  in.canonical_uri = uriEncode(req.path, true);
  in.canonical_query = canonicalQuery(queryPairs(req.query));
  in.headers = req.headers;
  // Every suite case uses this one fixed timestamp, added as a header the same way signedRequest
  // adds it.
  in.amz_date = "20150830T123600Z";
  in.headers.emplace_back("X-Amz-Date", in.amz_date);
  // payload_hash is always the body's digest and always ends the canonical request; sign_body only
  // decides whether it is also signed as a header.
  in.payload_hash = base::sha256_hex(req.body);
  if (ctx["sign_body"].get<bool>())
    in.headers.emplace_back("x-amz-content-sha256", in.payload_hash);
  in.access_key = ctx["credentials"]["access_key_id"];
  in.secret_key = ctx["credentials"]["secret_access_key"];
  in.region = ctx["region"];
  in.service = ctx["service"];
  return in;
}

TEST_P(AwsSuite, ReproducesEveryStep) {
  const fs::path dir = kVectors / "aws-suite" / GetParam();
  ParsedRequest req;
  auto sig = signV4(suiteInput(GetParam(), req));
  EXPECT_EQ(sig.canonical_request, testing::readFile(dir / "header-canonical-request.txt"));
  EXPECT_EQ(sig.string_to_sign, testing::readFile(dir / "header-string-to-sign.txt"));
  EXPECT_EQ(sig.signature, testing::readFile(dir / "header-signature.txt"));
}

INSTANTIATE_TEST_SUITE_P(Sigv4, AwsSuite,
                         ::testing::Values("get-vanilla", "get-vanilla-query-order-key-case",
                                           "get-vanilla-query-order-encoded",
                                           "get-vanilla-query-unreserved", "get-vanilla-utf8-query",
                                           "get-unreserved", "get-utf8", "get-space-unnormalized",
                                           "get-slashes-unnormalized",
                                           "get-slash-pointless-dot-unnormalized",
                                           "get-header-value-trim", "post-header-key-case",
                                           "post-header-value-case", "post-vanilla-query",
                                           "post-x-www-form-urlencoded"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// S3 keys keep "//" and "." segments: the normalising answer of the generic suite is not ours.
TEST(Sigv4, KeepsPathUnnormalised) {
  ParsedRequest req;
  auto sig = signV4(suiteInput("get-slashes-normalized", req));
  // Searching from index 4 skips the newline right after "GET". The substring is therefore the
  // method line plus the canonical URI, whose doubled slashes must survive.
  EXPECT_EQ(sig.canonical_request.substr(0, sig.canonical_request.find('\n', 4)),
            "GET\n//example//");
  // The vector's expected signature is for the normalised path, so a match would mean the signer
  // had normalised it.
  EXPECT_NE(sig.signature,
            testing::readFile(kVectors / "aws-suite/get-slashes-normalized/header-signature.txt"));
}

TEST(Sigv4, UriEncodeRules) {
  // The last case shows that '%' is itself encoded, so an already-encoded path would be encoded
  // twice; callers must pass decoded paths.
  struct Case {
    std::string in;
    bool keep_slash;
    std::string out;
  } cases[] = {
      {"dir/a b+c~ä.txt", true, "dir/a%20b%2Bc~%C3%A4.txt"},
      {"a/b", false, "a%2Fb"},
      {"x=y&z", false, "x%3Dy%26z"},
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"%20", true, "%2520"},
  };
  for (const auto& c : cases) EXPECT_EQ(uriEncode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(Sigv4, CanonicalQuerySortsEncodedPairsAndKeepsEmptyValues) {
  EXPECT_EQ(canonicalQuery(
                {{"list-type", "2"}, {"encoding-type", "url"}, {"continuation-token", "a+/="}}),
            "continuation-token=a%2B%2F%3D&encoding-type=url&list-type=2");
  EXPECT_EQ(canonicalQuery({{"delete", ""}}), "delete=");
  // Sorting is by name then value, so the two b pairs swap.
  EXPECT_EQ(canonicalQuery({{"b", "2"}, {"b", "1"}, {"a", "z"}}), "a=z&b=1&b=2");
  EXPECT_EQ(canonicalQuery({}), "");
}

TEST(Sigv4, AmzDateIsUtc) {
  EXPECT_EQ(amzDate(1440938160), "20150830T123600Z");
  EXPECT_EQ(amzDate(0), "19700101T000000Z");
}

}  // namespace
}  // namespace qv::minio
