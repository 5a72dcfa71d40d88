/*
 * Implements the bucket operations on top of signed HTTP requests: a call signs a request with the
 * client's settings, sends it through httpDo and turns the status and XML body into a value or an
 * error wrapped with the call's context. The bucket calls check the bucket name first, strictly
 * only for creation. Listing pages through ListObjectsV2 with continuation tokens. Deleting
 * everything collects all keys first, then sends multi-object deletes of at most kDeleteBatch
 * keys, and single DELETEs for keys that XML cannot carry. Calls that take a stop token check it
 * before each request and pass it on to the transfer.
 */
#include "minio/s3.hpp"

#include "minio/bucket_name.hpp"
#include "minio/s3_xml.hpp"
#include "minio/signed_request.hpp"
#include "minio/sigv4.hpp"

#include <vector>

namespace qv::minio {
namespace {

// The number of keys per multi-object delete request, the most S3 accepts in one.
constexpr size_t kDeleteBatch = 1000;

// The error of a failed S3 call: the server's Message (its Code when there is none); without a
// parsable body, what the status says.
base::Error responseError(const HttpResponse& r) {
  // An XML error body wins over the status. parseErrorXML refuses bodies without a Code, so
  // e->code is never empty here. HEAD answers carry no body, so their failures land in the switch.
  if (auto e = parseErrorXML(r.body)) return base::Error(e->message.empty() ? e->code : e->message);
  switch (r.status) {
    case 404:
      return base::Error("The specified bucket does not exist");
    case 403:
      return base::Error("Access Denied.");
    case 409:
      return base::Error("Bucket not empty.");
    default:
      return base::Error(std::to_string(r.status) + " " + r.reason);
  }
}

base::Result<> stopped(std::stop_token stop) {
  // A stop already requested fails here without opening a connection; a stop during the transfer
  // gives httpDo's cancellation error instead.
  if (stop.stop_requested()) return base::fail("context canceled", base::Errc::cancelled);
  return {};
}

base::Result<HttpResponse> send(std::stop_token stop, const HttpRequest& req) {
  if (auto s = stopped(stop); !s) return base::fail(std::move(s).error());
  return httpDo(req, std::move(stop));
}

// Calls fn(keys) for each page of a recursive listing.
template <class Fn>
base::Result<> listAll(std::stop_token stop, const S3Client& c, const std::string& bucket, Fn fn) {
  if (auto ok = checkBucketName(bucket, false); !ok) return base::fail(std::move(ok).error());
  std::string token;
  // Runs at least once, then again while the last page left a continuation token. The token is
  // cleared every round, so a final page ends the loop.
  for (bool first = true; first || !token.empty(); first = false) {
    QueryPairs query = {{"list-type", "2"}, {"encoding-type", "url"}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    // For example, max_keys 2 on a bucket of 5 keys takes pages of at most 2 keys, at least three
    // of them.
    if (c.max_keys > 0) query.emplace_back("max-keys", std::to_string(c.max_keys));
    auto res = send(stop, signedRequest(c.settings, "GET", "/" + bucket, query));
    if (!res) return base::fail(std::move(res).error());
    if (res->status != 200) return base::fail(responseError(*res));
    auto page = parseListPage(res->body);
    if (!page) return base::fail(std::move(page).error());
    // fn receives each page's keys, already form-decoded, before the next page is requested.
    fn(page->keys);
    token.clear();
    if (page->truncated) {
      // Without a token the loop would stop early and miss the remaining keys without notice, so
      // this case is an error.
      if (page->next_token.empty())
        return base::fail("Truncated response should have continuation token set");
      token = page->next_token;
    }
  }
  return {};
}

base::Result<> deleteBatch(std::stop_token stop, const S3Client& c, const std::string& bucket,
                           const std::vector<std::string>& keys) {
  auto body = deleteRequestBody(keys);
  // Content-MD5 must cover the exact body that is sent; it is computed before the body is moved
  // into the request.
  auto md5 = md5Base64(body);
  auto res = send(stop, signedRequest(c.settings, "POST", "/" + bucket, {{"delete", ""}},
                                      std::move(body), {{"Content-MD5", md5}}));
  // A failure of the whole request is the failure of every key in it, the first one reported.
  const auto whole = [&](const base::Error& e) {
    // keys is never empty here, because DeleteAllObjects only calls this with a filled batch.
    return base::fail("removing object " + keys.front() + ": " + e.message());
  };
  if (!res) return whole(res.error());
  if (res->status != 200) return whole(responseError(*res));
  auto failures = parseDeleteResult(res->body);
  if (!failures) return whole(failures.error());
  // Only the first per-key failure is reported; the keys that the answer lists as deleted stay
  // deleted.
  if (!failures->empty()) {
    const auto& f = failures->front();
    return base::fail("removing object " + f.key + ": " + (f.message.empty() ? f.code : f.message));
  }
  return {};
}

// A key that cannot travel in the XML body goes alone.
base::Result<> deleteOne(std::stop_token stop, const S3Client& c, const std::string& bucket,
                         const std::string& key) {
  auto res = send(stop, signedRequest(c.settings, "DELETE", "/" + bucket + "/" + key, {}));
  if (!res) return base::fail("removing object " + key + ": " + res.error().message());
  // Both 204 and 200 count as success for a single-object delete.
  if (res->status != 204 && res->status != 200)
    return base::fail("removing object " + key + ": " + responseError(*res).message());
  return {};
}

}  // namespace

base::Result<S3Client> NewS3Client(const base::Getenv& env) {
  auto settings = settingsFromEnvironment(env);
  if (!settings) return base::wrap("creating MinIO client", std::move(settings).error());
  return NewS3Client(std::move(*settings));
}

base::Result<S3Client> NewS3Client(Settings settings) {
  auto colon = settings.address.rfind(':');
  if (settings.address.empty() || colon == std::string::npos || colon == 0 ||
      colon + 1 == settings.address.size() || settings.address.find('/') != std::string::npos)
    return base::fail("creating MinIO client: invalid endpoint \"" + settings.address +
                      "\": expected host:port");
  return S3Client{std::move(settings)};
}

base::Result<std::vector<std::string>> ListBuckets(std::stop_token stop, const S3Client& c) {
  const auto ctx = "listing buckets";
  auto res = send(stop, signedRequest(c.settings, "GET", "/", {}));
  if (!res) return base::wrap(ctx, std::move(res).error());
  if (res->status != 200) return base::wrap(ctx, responseError(*res));
  auto names = parseBucketList(res->body);
  if (!names) return base::wrap(ctx, std::move(names).error());
  return names;
}

base::Result<bool> BucketExists(std::stop_token stop, const S3Client& c,
                                const std::string& bucket) {
  const auto ctx = "checking bucket existence";
  if (auto ok = checkBucketName(bucket, false); !ok) return base::wrap(ctx, std::move(ok).error());
  auto res = send(stop, signedRequest(c.settings, "HEAD", "/" + bucket, {}));
  if (!res) return base::wrap(ctx, std::move(res).error());
  // The request is a HEAD, so 404 means the bucket is absent; any other status besides 200 is an
  // error, built from the status alone.
  if (res->status == 200) return true;
  if (res->status == 404) return false;
  return base::wrap(ctx, responseError(*res));
}

base::Result<> CreateBucket(std::stop_token stop, const S3Client& c, const std::string& bucket) {
  const auto ctx = "creating bucket " + bucket;
  // Only creation applies the strict name rules; the other calls accept the wider lenient set.
  if (auto ok = checkBucketName(bucket, true); !ok) return base::wrap(ctx, std::move(ok).error());
  auto res = send(stop, signedRequest(c.settings, "PUT", "/" + bucket, {}));
  if (!res) return base::wrap(ctx, std::move(res).error());
  if (res->status != 200) return base::wrap(ctx, responseError(*res));
  return {};
}

base::Result<> RemoveBucket(std::stop_token stop, const S3Client& c, const std::string& bucket) {
  const auto ctx = "removing bucket " + bucket;
  if (auto ok = checkBucketName(bucket, false); !ok) return base::wrap(ctx, std::move(ok).error());
  auto res = send(stop, signedRequest(c.settings, "DELETE", "/" + bucket, {}));
  if (!res) return base::wrap(ctx, std::move(res).error());
  // Only 204 counts as removed; 200 does not.
  if (res->status != 204) return base::wrap(ctx, responseError(*res));
  return {};
}

base::Result<std::int64_t> CountObjects(std::stop_token stop, const S3Client& c,
                                        const std::string& bucket) {
  std::int64_t n = 0;
  auto ok = listAll(stop, c, bucket, [&](const std::vector<std::string>& keys) {
    n += static_cast<std::int64_t>(keys.size());
  });
  if (!ok) return base::wrap("listing objects", std::move(ok).error());
  return n;
}

base::Result<> DeleteAllObjects(std::stop_token stop, const S3Client& c,
                                const std::string& bucket) {
  // Every key is collected before the first delete, so the listing is not changed by deletes while
  // it pages; memory grows with the number of objects.
  std::vector<std::string> keys;
  auto ok = listAll(stop, c, bucket, [&](const std::vector<std::string>& page) {
    keys.insert(keys.end(), page.begin(), page.end());
  });
  if (!ok) return base::wrap("listing objects", std::move(ok).error());

  std::vector<std::string> batch;
  for (const auto& key : keys) {
    // Keys holding control characters other than tab, newline and carriage return cannot go into
    // the XML body, so each is sent as a single DELETE at its place in the listing order.
    if (!xmlSafe(key)) {
      if (auto d = deleteOne(stop, c, bucket, key); !d) return d;
      continue;
    }
    batch.push_back(key);
    // Example: 2500 XML-safe keys go out here as two batches of 1000, then as a batch of 500 after
    // the loop.
    if (batch.size() == kDeleteBatch) {
      if (auto d = deleteBatch(stop, c, bucket, batch); !d) return d;
      batch.clear();
    }
  }
  if (!batch.empty()) return deleteBatch(stop, c, bucket, batch);
  return {};
}

base::Result<> PutObject(const S3Client& c, const std::string& bucket, const std::string& key,
                         const std::string& data) {
  // Unlike the other calls, this one sends through httpDo directly, with no stop token and no
  // bucket name check.
  auto res = httpDo(signedRequest(c.settings, "PUT", "/" + bucket + "/" + key, {}, data));
  if (!res) return base::fail(std::move(res).error());
  if (res->status != 200) return base::fail(responseError(*res));
  return {};
}

}  // namespace qv::minio
