#pragma once

#include "minio/http.hpp"
#include "minio/settings.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::minio {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A request to the settings' endpoint signed with Signature V4 (service s3, region us-east-1)
// at the given time. raw_path is decoded ("/bucket/a b.txt"); it is encoded once and sent as
// signed. extra_headers are sent and signed (content-md5, content-type).
HttpRequest signedRequest(const Settings& s, const std::string& method, const std::string& raw_path,
                          const QueryPairs& query, std::string body,
                          const std::vector<std::pair<std::string, std::string>>& extra_headers,
                          std::int64_t unix_seconds);

// The same at the current time.
HttpRequest signedRequest(
    const Settings& s, const std::string& method, const std::string& raw_path,
    const QueryPairs& query, std::string body = {},
    const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

}  // namespace qv::minio
