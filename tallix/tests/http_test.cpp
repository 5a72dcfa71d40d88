/*
 * Tests the HTTP layer: form and percent decoding, the incremental request parser, the keep-alive
 * rule and response serialization. The parser takes input in any slicing and reports incomplete,
 * complete or failed. take() removes one finished request and keeps the bytes after it buffered,
 * so pipelined requests come out one by one. A failure fixes an error status, and the parser stays
 * failed whatever it is fed next. Request and Response are plain values, checked directly.
 */
#include "http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallix {
namespace {

TEST(FormDecoder, DecodesTheWaysClientsEncode) {
  struct Case {
    std::string input;
    Params want;
  };
  const std::vector<Case> cases = {
      // The Node SDK's %20 and other clients' + are both spaces; %2B is a plus.
      {"Body=Hello%20from%20the%20SDK", {{"Body", "Hello from the SDK"}}},
      {"Body=Hello+there", {{"Body", "Hello there"}}},
      {"To=%2B15551234567", {{"To", "+15551234567"}}},
      {"Body=a%2Bb+c", {{"Body", "a+b c"}}},
      // UTF-8 arrives byte by byte.
      {"Body=caf%C3%A9%20%F0%9F%98%80", {{"Body", "caf\xC3\xA9 \xF0\x9F\x98\x80"}}},
      // Repeated names keep every value in order.
      {"MediaUrl=https%3A%2F%2Fe.com%2Fa.png&MediaUrl=https%3A%2F%2Fe.com%2Fb.png",
       {{"MediaUrl", "https://e.com/a.png"}, {"MediaUrl", "https://e.com/b.png"}}},
      // Names are decoded too (the date filters).
      {"DateSent%3C=2025-02-01T00%3A00%3A00Z", {{"DateSent<", "2025-02-01T00:00:00Z"}}},
      // Empty pieces are skipped; a name alone has an empty value; '=' in a value stays.
      {"&&A&B=&C=x=y&", {{"A", ""}, {"B", ""}, {"C", "x=y"}}},
      // Broken escapes stay as they were sent.
      {"Body=100%&X=%zz%4", {{"Body", "100%"}, {"X", "%zz%4"}}},
      {"", {}},
  };
  // Params compares order and duplicates too, so the decoder must keep pairs in arrival order.
  for (const auto& c : cases) EXPECT_EQ(parseForm(c.input), c.want) << c.input;
}

TEST(FormDecoder, PathDecodingKeepsPlus) {
  // With false, + stays literal as it must in a path, while %20 still decodes.
  EXPECT_EQ(percentDecode("/a+b%20c", false), "/a+b c");
  // Encoding escapes +, space and slash, and each of the two UTF-8 bytes of é, so the round trip
  // below is exact.
  EXPECT_EQ(percentEncode("+1 555/é"), "%2B1%20555%2F%C3%A9");
  // &, = and + inside the value survive because the encoder escapes them.
  EXPECT_EQ(parseForm("x=" + percentEncode("a+b &=c")), (Params{{"x", "a+b &=c"}}));
}

TEST(RequestParser, ReadsARequestArrivingByteByByte) {
  std::string wire =
      "POST /2010-04-01/Accounts/AC1/Messages.json?x=1 HTTP/1.1\r\n"
      "Host: sms\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\nTo=%2B1";
  RequestParser p;
  // Every prefix short of the last byte must stay incomplete: Content-Length is 7, so only the
  // final byte of the body completes the request.
  for (size_t i = 0; i + 1 < wire.size(); ++i) {
    ASSERT_EQ(p.feed(wire.substr(i, 1)), RequestParser::State::incomplete) << i;
  }
  ASSERT_EQ(p.feed(wire.substr(wire.size() - 1)), RequestParser::State::complete);
  Request r = p.take();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/2010-04-01/Accounts/AC1/Messages.json");
  EXPECT_EQ(r.query, "x=1");
  EXPECT_EQ(r.body, "To=%2B1");
  // Looking up the lowercase name finds the mixed-case Content-Type header sent on the wire.
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/x-www-form-urlencoded");
}

TEST(RequestParser, SeparatesPipelinedRequests) {
  RequestParser p;
  // One feed holds a 2-byte body, then a bare-LF request with no body, then the start of a third;
  // feed reports complete as soon as the first is ready.
  ASSERT_EQ(p.feed("DELETE /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nxyGET /b HTTP/1.1\n\nGET /c"),
            RequestParser::State::complete);
  Request a = p.take();
  EXPECT_EQ(a.method, "DELETE");
  EXPECT_EQ(a.body, "xy");
  // The second request is complete from the buffer without another feed.
  ASSERT_EQ(p.state(), RequestParser::State::complete);
  Request b = p.take();
  EXPECT_EQ(b.path, "/b");
  EXPECT_EQ(b.body, "");
  // The partial third request stays buffered until the next feed completes it; HTTP/1.0 gives
  // minorVersion 0.
  EXPECT_EQ(p.state(), RequestParser::State::incomplete);
  ASSERT_EQ(p.feed(" HTTP/1.0\r\n\r\n"), RequestParser::State::complete);
  EXPECT_EQ(p.take().minorVersion, 0);
}

// Every mix of line ends completes a head, whether the bytes come at once or one by one, and
// an absolute-form target keeps its query.
TEST(RequestParser, ReadsEveryLineEndAndTargetForm) {
  struct Case {
    std::string wire;
    std::string path, query;
  };
  // Worked cases: empty lines before the request line are skipped; an absolute-form target keeps
  // only its path and query, with "/" for an empty path; a fragment is dropped; the path is
  // percent-decoded while the query stays encoded, %2B included.
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "/a", ""},
      {"GET /a HTTP/1.1\nHost: h\n\n", "/a", ""},
      {"GET /a HTTP/1.1\nHost: h\n\r\n", "/a", ""},
      {"GET /a HTTP/1.1\r\nHost: h\r\n\n", "/a", ""},
      {"GET /a HTTP/1.1\n\r\n", "/a", ""},
      {"\r\n\nGET /a?b=1 HTTP/1.1\r\n\r\n", "/a", "b=1"},
      {"GET http://h?x=1 HTTP/1.1\r\n\r\n", "/", "x=1"},
      {"GET http://h:80/p/q?x=1&y=%2B HTTP/1.1\r\n\r\n", "/p/q", "x=1&y=%2B"},
      {"GET https://h HTTP/1.1\r\n\r\n", "/", ""},
      {"GET http://h#frag HTTP/1.1\r\n\r\n", "/", ""},
      {"GET /a%20b?c#d HTTP/1.1\r\n\r\n", "/a b", "c"},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      RequestParser p;
      auto state = RequestParser::State::incomplete;
      if (byteByByte) {
        for (char ch : c.wire) state = p.feed(std::string_view(&ch, 1));
      } else {
        state = p.feed(c.wire);
      }
      ASSERT_EQ(state, RequestParser::State::complete) << c.wire;
      Request r = p.take();
      EXPECT_EQ(r.path, c.path) << c.wire;
      EXPECT_EQ(r.query, c.query) << c.wire;
      // After take, started() is false, so nothing of the finished head carries over.
      EXPECT_FALSE(p.started()) << c.wire;
    }
  }
}

TEST(RequestParser, RefusesWhatItWillNotRead) {
  struct Case {
    std::string wire;
    int status;
  };
  // The cases test these limits with a head past 200 bytes, four headers, and a declared body of
  // 11 bytes.
  Limits small{200, 3, 10};
  // Status by cause: 431 for head size or header count, even before the head ends; 413 for a
  // declared body too large; 411 for a chunked body; 505 for HTTP/2.0; 400 for bad or repeated
  // Content-Length, bad request lines, bad header names, folded lines and %00 in the path.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 431},  // head past the limit, unfinished
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / FTP/1.0\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\n\r\n", 400},
      {"GET nopath HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},
      {"GET /%00 HTTP/1.1\r\n\r\n", 400},
      // Header names with bytes past ASCII are not tokens.
      {"GET / HTTP/1.1\r\nN\xC3\xA4me: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RequestParser p(small);
    EXPECT_EQ(p.feed(c.wire), RequestParser::State::failed) << c.wire;
    EXPECT_EQ(p.errorStatus(), c.status) << c.wire;
    // A failed parser stays failed.
    EXPECT_EQ(p.feed("GET / HTTP/1.1\r\n\r\n"), RequestParser::State::failed);
  }
}

TEST(RequestParser, AsksForContinueOnlyWhileTheBodyIsMissing) {
  RequestParser p;
  ASSERT_EQ(p.feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"),
            RequestParser::State::incomplete);
  // wantsContinue holds only while the head asked for it and the 3 body bytes are still missing;
  // it turns false once the body is complete.
  EXPECT_TRUE(p.wantsContinue());
  ASSERT_EQ(p.feed("abc"), RequestParser::State::complete);
  EXPECT_FALSE(p.wantsContinue());
}

TEST(Request, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    int minor;
    std::string connection;  // empty: no header
    bool keep;
  };
  // HTTP/1.1 keeps the connection unless Connection says close; HTTP/1.0 closes unless it says
  // keep-alive; "Keep-Alive, Close" shows that case is ignored and every item in the list counts,
  // with close winning.
  const std::vector<Case> cases = {
      {1, "", true},  {1, "close", false},     {1, "Keep-Alive, Close", false},
      {0, "", false}, {0, "keep-alive", true}, {1, "keep-alive", true},
  };
  for (const auto& c : cases) {
    Request r;
    r.minorVersion = c.minor;
    if (!c.connection.empty()) r.headers.push_back({"connection", c.connection});
    EXPECT_EQ(r.keepAlive(), c.keep) << c.minor << " " << c.connection;
  }
}

TEST(Response, SerializesLengthAndConnection) {
  Response r{201, "application/json", "{}", {{"X-A", "b"}}};
  EXPECT_EQ(serialize(r, true),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "X-A: b\r\nConnection: keep-alive\r\n\r\n{}");
  // A 204 carries no Content-Type and no Content-Length.
  EXPECT_EQ(serialize(Response{204, "", "", {}}, false),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  // With the third argument true the body is left out, but its Content-Length of 3 stays.
  EXPECT_EQ(serialize(Response{200, "text/plain", "abc", {}}, false, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace tallix
