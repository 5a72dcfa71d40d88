/*
 * Reads HTTP/1.1 requests incrementally from a byte stream, decodes and encodes URL forms, and
 * writes responses. RequestParser::feed buffers bytes until the head's empty line. parseHead then
 * turns the head into current_ and sets bodyLength_ from Content-Length. feed reports complete
 * once that many body bytes follow, and take() cuts the request out and leaves any pipelined bytes
 * for state(). A failure is sticky: once failed_ is set, every later feed returns failed and
 * errorStatus() keeps the status.
 */
#include "http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tallix {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs at both ends and also a trailing CR, so a value taken from a CRLF line
// loses its line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Non-empty, visible ASCII only, with no separators; a header name with a space before its colon
// fails here.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether the comma-separated header value lists the token (case-insensitive).
bool listsToken(const std::string& value, std::string_view token) {
  // Lower-cases the value once, then compares each trimmed comma-separated piece, so "Upgrade,
  // Close" lists "close"; the token passed must already be lower-case.
  std::string v = lower(value);
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t comma = v.find(',', pos);
    if (comma == std::string::npos) comma = v.size();
    if (trim(std::string_view(v).substr(pos, comma - pos)) == token) return true;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

bool Request::keepAlive() const {
  const std::string* c = header("connection");
  // HTTP/1.0 closes unless keep-alive is listed; HTTP/1.1 stays open unless close is listed.
  if (minorVersion == 0) return c && listsToken(*c, "keep-alive");
  return !(c && listsToken(*c, "close"));
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Example: "a%2Fb+c%4" with plusIsSpace gives "a/b c%4"; the trailing "%4" lacks a second
    // digit and is copied as it is.
    if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Example: "a b+" becomes "a%20b%2B"; the hex digits are upper-case.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Params parseForm(std::string_view s) {
  Params out;
  size_t pos = 0;
  // Splits on '&' before decoding, so an escaped %26 stays inside its value. Example: "a=1&&b&=x"
  // gives (a,1), (b,"") and ("",x).
  while (pos <= s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) amp = s.size();
    std::string_view piece = s.substr(pos, amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
      out.emplace_back(percentDecode(name, true), percentDecode(value, true));
    }
    pos = amp + 1;
  }
  return out;
}

const std::string* param(const Params& ps, std::string_view name) {
  for (const auto& [n, v] : ps) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::vector<std::string> params(const Params& ps, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : ps) {
    if (n == name) out.push_back(v);
  }
  return out;
}

RequestParser::State RequestParser::feed(std::string_view data) {
  if (failed_) return State::failed;
  buffer_.append(data);
  if (!headDone_) {
    // Empty lines before a request line are allowed; they are dropped before the head starts.
    size_t lead = 0;
    while (lead < buffer_.size() && (buffer_[lead] == '\r' || buffer_[lead] == '\n')) ++lead;
    // Erasing shifts the buffer, so the saved scan position is no longer valid and restarts at 0.
    if (lead > 0) {
      buffer_.erase(0, lead);
      scanned_ = 0;
    }
    // The head ends at an empty line; bare LF line ends are accepted as well as CRLF, in any mix
    // ("\n\n", "\r\n\r\n", "\n\r\n", "\r\n\n").
    size_t end = std::string::npos;
    // Each '\n' is checked for a following "\n" or "\r\n"; with fewer than two bytes after it, the
    // answer depends on bytes still to come. Example: "GET / HTTP/1.1\r\n" stops at its last byte,
    // and a later "\r\n" completes the head with end 18.
    for (size_t i = buffer_.find('\n', scanned_); i != std::string::npos;
         i = buffer_.find('\n', i + 1)) {
      if (i + 1 < buffer_.size() && buffer_[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (i + 2 < buffer_.size() && buffer_[i + 1] == '\r' && buffer_[i + 2] == '\n') {
        end = i + 3;
        break;
      }
      if (i + 2 >= buffer_.size()) break;  // the bytes after this line end are still to come
    }
    if (end == std::string::npos) {
      // Rescan from the last line end only, so a head trickling in byte by byte costs linear time.
      size_t last = buffer_.rfind('\n');
      scanned_ = last == std::string::npos ? 0 : last;
      // Only head bytes are buffered at this point, so an unfinished head longer than
      // maxHeaderBytes fails with 431 instead of growing without bound.
      if (buffer_.size() > limits_.maxHeaderBytes) {
        failed_ = true;
        return fail(431);
      }
      return State::incomplete;
    }
    scanned_ = 0;
    // The buffer may already hold body bytes, so the head's own length is what is compared.
    if (end > limits_.maxHeaderBytes) {
      failed_ = true;
      return fail(431);
    }
    if (auto st = parseHead(end); st == State::failed) {
      failed_ = true;
      return st;
    }
    headDone_ = true;
    bodyStart_ = end;
  }
  // The request stays incomplete until bodyLength_ bytes follow the head; bytes beyond that belong
  // to the next request.
  if (buffer_.size() - bodyStart_ < bodyLength_) return State::incomplete;
  return State::complete;
}

RequestParser::State RequestParser::parseHead(size_t end) {
  std::string_view head(buffer_.data(), end);
  size_t nl = head.find('\n');
  std::string_view line = head.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. A doubled space, or a space inside the target, leaves a third
  // one and the line fails with 400.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400);
  }
  Request r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(r.method) || r.target.empty()) return fail(400);
  if (version == "HTTP/1.1") {
    r.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    r.minorVersion = 0;
  } else if (version.substr(0, 5) == "HTTP/") {
    return fail(505);
  } else {
    return fail(400);
  }
  // Absolute-form targets ("http://host/path?query") are reduced to their path and query; a
  // target with no path ("http://host?x=1") has the path "/".
  std::string_view target = r.target;
  std::string_view path, query;
  bool hasQuery = false;
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    // Drops the scheme and authority. With nothing after the host the target becomes "/"; when the
    // host is followed by '?' or '#', path is set to "/" so the split below keeps only the query.
    target.remove_prefix(target.find("//") + 2);
    size_t cut = target.find_first_of("/?#");
    target = cut == std::string_view::npos ? std::string_view("/") : target.substr(cut);
    if (target.front() != '/') path = "/";
  } else if (target.front() != '/' && r.target != "*") {
    return fail(400);
  }
  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  if (path.empty()) path = target.substr(0, q);
  if (q != std::string_view::npos) {
    query = target.substr(q + 1);
    hasQuery = true;
  }
  r.path = percentDecode(path.empty() ? std::string_view("/") : path, false);
  if (hasQuery) r.query = std::string(query);
  // Decoding "%00" would put a NUL into the path, and such a path is refused.
  if (r.path.find('\0') != std::string::npos) return fail(400);

  std::string_view rest = nl == std::string_view::npos ? "" : head.substr(nl + 1);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 1);
    if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
    if (h.empty()) break;
    // Folded continuation lines are obsolete and refused, as are names with spaces.
    if (h.front() == ' ' || h.front() == '\t') return fail(400);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !isToken(h.substr(0, colon))) return fail(400);
    // The check comes before adding, so maxHeaders headers pass and one more gets 431.
    if (r.headers.size() >= limits_.maxHeaders) return fail(431);
    r.headers.push_back({lower(h.substr(0, colon)), std::string(trim(h.substr(colon + 1)))});
  }

  bodyLength_ = 0;
  // Only Content-Length bodies are read. Any Transfer-Encoding is refused, with 411 for a POST and
  // 501 for other methods.
  if (r.header("transfer-encoding")) return fail(r.method == "POST" ? 411 : 501);
  const std::string* length = nullptr;
  // Repeated values are compared as text, so "5" and "05" count as disagreeing.
  for (const auto& h : r.headers) {
    if (h.name != "content-length") continue;
    // Several Content-Length headers are accepted only when they agree.
    if (length && *length != h.value) return fail(400);
    length = &h.value;
  }
  if (length) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // The value must be digits only; a sign, spaces, trailing text or a number beyond size_t fails
    // with 400.
    if (ec != std::errc() || p != length->data() + length->size() || length->empty()) {
      return fail(400);
    }
    if (n > limits_.maxBody) return fail(413);
    bodyLength_ = n;
  }
  current_ = std::move(r);
  return State::complete;
}

// True only while body bytes are still missing, so a client that already sent its body gets no
// 100. The whole value must equal 100-continue, in any case.
bool RequestParser::wantsContinue() const {
  if (!headDone_ || failed_) return false;
  const std::string* expect = current_.header("expect");
  return expect && lower(*expect) == "100-continue" && buffer_.size() - bodyStart_ < bodyLength_;
}

// Call only after complete. It copies the body out and erases head and body, so pipelined bytes
// start the buffer and state() can parse them.
Request RequestParser::take() {
  Request r = std::move(current_);
  r.body = buffer_.substr(bodyStart_, bodyLength_);
  buffer_.erase(0, bodyStart_ + bodyLength_);
  headDone_ = false;
  scanned_ = 0;
  bodyStart_ = 0;
  bodyLength_ = 0;
  current_ = Request{};
  return r;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// A 204 carries neither Content-Length nor body. With headOnly, the Content-Length of the omitted
// body is still sent, and Connection is always stated.
std::string serialize(const Response& r, bool keepAlive, bool headOnly) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reasonPhrase(r.status)) + "\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  if (r.status != 204) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  for (const auto& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly && r.status != 204) out += r.body;
  return out;
}

}  // namespace tallix
