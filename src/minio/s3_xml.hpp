#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The XML documents of the S3 calls the client makes. Elements are matched by local name,
// namespaces ignored, since servers disagree on them.
namespace qv::minio {

// One page of a ListObjectsV2 answer. Keys are decoded when the answer says EncodingType=url.
struct ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string next_token;
};
base::Result<ListPage> parseListPage(std::string_view xml);

// The bucket names of a ListAllMyBucketsResult (the answer to GET on the service), in its order.
base::Result<std::vector<std::string>> parseBucketList(std::string_view xml);

// A per-key failure inside a DeleteResult.
struct DeleteFailure {
  std::string key;
  std::string code;
  std::string message;
};
base::Result<std::vector<DeleteFailure>> parseDeleteResult(std::string_view xml);

// The <Error> document of a failed S3 call; nothing when the body is not one.
struct ErrorBody {
  std::string code;
  std::string message;
};
std::optional<ErrorBody> parseErrorXML(std::string_view xml);

// The multi-object delete body for up to 1000 keys (not Quiet, so the answer lists each key).
std::string deleteRequestBody(const std::vector<std::string>& keys);

// Whether the key can travel inside an XML 1.0 document at all.
bool xmlSafe(std::string_view key);

// Form decoding as S3 applies it to url-encoded keys: '+' is a space, %XY a byte.
std::string formDecode(std::string_view s);

}  // namespace qv::minio
