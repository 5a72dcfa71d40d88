#pragma once

#include "base/error.hpp"

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

// One plain-HTTP/1.1 exchange over a fresh TCP connection, shared by the S3 and admin clients.
namespace qv::minio {

struct HttpRequest {
  std::string method;
  std::string address;  // host:port to connect to; also the Host header
  std::string target;   // path and query exactly as they go on the wire
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
};

// Connection and protocol failures are errors in Go's client form,
// `Put "http://host:port/path": <cause>`; any HTTP status is a response. Connecting, and then
// the whole exchange, are each bounded by base::network_timeout(); a stop request ends either
// with the cancellation error.
base::Result<HttpResponse> httpDo(const HttpRequest& req, std::stop_token stop = {});

}  // namespace qv::minio
