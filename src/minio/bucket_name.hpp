#pragma once

#include "base/error.hpp"

#include <string_view>

namespace qv::minio {

// The bucket-name rules the MinIO Go client applies before sending anything, with its messages
// ("Bucket name contains invalid characters", ...). Strict for creating a bucket (lower case,
// digits, '.', '-'); otherwise upper case, '_' and ':' are also let through.
base::Result<> checkBucketName(std::string_view name, bool strict);

}  // namespace qv::minio
