#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small HTTP/1.1 request parser with hard limits, form decoding, and response writing.
namespace tallix {

struct Header {
  std::string name;  // lower case
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before '?', percent-decoded
  std::string query;   // the target after '?', still encoded
  int minorVersion = 1;
  std::vector<Header> headers;
  std::string body;

  // The first header of that (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const;
  // Whether the connection stays open after the answer.
  bool keepAlive() const;
};

// Name/value pairs in their order; names may repeat (MediaUrl=a&MediaUrl=b).
using Params = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes, and '+' as a space when plusIsSpace. A '%' not followed by two hex
// digits stays as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace);
// Encodes everything but unreserved characters (RFC 3986) as %XX.
std::string percentEncode(std::string_view s);
// Decodes application/x-www-form-urlencoded text (also a query string). Empty pieces are
// skipped; a piece without '=' is a name with an empty value.
Params parseForm(std::string_view s);
// The first value of a name, or nullptr.
const std::string* param(const Params& params, std::string_view name);
// The answer points into `params`, so a temporary would leave it dangling.
const std::string* param(Params&& params, std::string_view name) = delete;
// Every value of a name, in order.
std::vector<std::string> params(const Params& params, std::string_view name);

struct Limits {
  size_t maxHeaderBytes = 16 * 1024;  // request line and headers together
  size_t maxHeaders = 100;
  // A form body of the API: 10 media URLs and a 1600-character body fit many times over.
  size_t maxBody = 64 * 1024;
};

// Parses requests from a byte stream, one after the other (pipelined bytes are kept).
class RequestParser {
 public:
  enum class State { incomplete, complete, failed };

  explicit RequestParser(Limits limits = {}) : limits_(limits) {}

  // Appends bytes and parses as far as they go.
  State feed(std::string_view data);
  // Parses what is buffered without new bytes (after take(), for pipelined requests).
  State state() { return feed({}); }
  // The complete request; the parser then starts on the bytes after it.
  Request take();
  // After failed: the status to answer with (400, 411, 413, 431, 501 or 505).
  int errorStatus() const { return error_; }
  // Some bytes of the next request have arrived.
  bool started() const { return headDone_ || !buffer_.empty(); }
  // The head of the current request is read.
  bool headComplete() const { return headDone_; }
  // The head is read, it asks for "100-continue" and the body has not all arrived.
  bool wantsContinue() const;

 private:
  State parseHead(size_t end);
  State fail(int status) {
    error_ = status;
    return State::failed;
  }

  Limits limits_;
  std::string buffer_;
  bool headDone_ = false;
  size_t scanned_ = 0;  // where the search for the head's end starts again
  size_t bodyStart_ = 0;
  size_t bodyLength_ = 0;
  Request current_;
  int error_ = 0;
  bool failed_ = false;
};

struct Response {
  int status = 200;
  std::string contentType;  // empty: no Content-Type
  std::string body;
  std::vector<Header> headers;  // extra headers
};

std::string_view reasonPhrase(int status);
// The response as bytes on the wire; a HEAD answer carries the headers only.
std::string serialize(const Response& response, bool keepAlive, bool headOnly = false);

}  // namespace tallix
