// Status callbacks: their signature, where they may go, and their delivery to a receiver on
// loopback (allowed as an extra target, as TALLIX_CALLBACK_ALLOW=loopback does).
#include "callback.hpp"

#include "app.hpp"
#include "loopback.hpp"
#include "sign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallix {
namespace {

TEST(Signature, MatchesThePublishedExampleAndHmacVectors) {
  Params params = {{"CallSid", "CA1234567890ABCDE"},
                   {"Caller", "+12349013030"},
                   {"Digits", "1234"},
                   {"From", "+12349013030"},
                   {"To", "+18005551212"}};
  // The order they come in does not matter: they are sorted by name.
  std::reverse(params.begin(), params.end());
  // The expected string is fixed, so any change in how the URL and parameters are combined, hashed
  // or encoded fails here, while the reversal above shows that input order plays no part.
  EXPECT_EQ(requestSignature("12345", "https://mycompany.com/myapp.php?foo=1&bar=2", params),
            "0/KCTR6DLpKmkAf8muzZqo1nDgQ=");
  // Renders a 20-byte digest as 40 lowercase hex characters, two per byte through %02x, the form
  // the reference vectors are written in.
  auto hex = [](const std::array<uint8_t, 20>& d) {
    std::string out;
    for (uint8_t b : d) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", b);
      out += buf;
    }
    return out;
  };
  // RFC 2202 test cases 2 and 6 (a key longer than one block), and SHA-1 of two blocks.
  EXPECT_EQ(hex(hmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(hmacSha1(std::string(80, '\xaa'),
                         "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Base64 turns each group of 3 bytes into 4 characters: "abc" fills a group exactly, "ab" leaves
  // one '=' of padding and "a" leaves two, so these three cover every padding case.
  EXPECT_EQ(base64("ab"), "YWI=");
  EXPECT_EQ(base64("abc"), "YWJj");
  EXPECT_EQ(base64("a"), "YQ==");
}

TEST(CallbackUrl, SplitsHttpUrlsAndRefusesTheRest) {
  struct Case {
    std::string url;
    bool ok;
    std::string host, hostHeader, target;
    uint16_t port;
  };
  // Worked splits: the port defaults to 80 when none is given, an IPv6 host loses its brackets in
  // host but keeps them in hostHeader, a fragment is dropped and an empty path becomes "/". The
  // refused cases are other schemes, credentials, port 0, ports above 65535 or not numeric, an
  // empty host, and a space or CR/LF in the target.
  const std::vector<Case> cases = {
      {"http://app:3000/sms/status?x=1", true, "app", "app:3000", "/sms/status?x=1", 3000},
      {"http://app", true, "app", "app", "/", 80},
      {"http://app?x=1#f", true, "app", "app", "/?x=1", 80},
      {"http://[fd00::5]:8080/s", true, "fd00::5", "[fd00::5]:8080", "/s", 8080},
      {"https://app.qv.test/s", false, "", "", "", 0},
      {"ftp://app/s", false, "", "", "", 0},
      {"http://user:pw@app/s", false, "", "", "", 0},
      {"http://app:0/", false, "", "", "", 0},
      {"http://app:99999/", false, "", "", "", 0},
      {"http://app:8x/", false, "", "", "", 0},
      {"http:///path", false, "", "", "", 0},
      {"http://app/a b", false, "", "", "", 0},
      {"http://app/\r\nX: y", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    std::string why;
    auto u = parseCallbackUrl(c.url, &why);
    // ASSERT rather than EXPECT, because the field checks below dereference u and must not run on
    // an empty optional.
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) {
      // A refusal must also give its reason through the out-parameter.
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
}

TEST(CallbackPolicy, AllowsTheSinksNetworkButNotItselfOrTheHost) {
  CallbackPolicy p;
  // ownNetworks stands for the sink's own networks, refused for addresses never to be targeted
  // even inside them (here the sink and its gateway), extra for the configured allowance; extra
  // starts empty so the first loop checks the refusals alone.
  p.ownNetworks = *parseNetworks("172.18.0.0/16,fd00:1::/64,169.254.0.0/16");
  p.refused = {*parseIpAddress("172.18.0.5"), *parseIpAddress("172.18.0.1")};
  p.extra = {};
  struct Case {
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"172.18.0.7", true},
      {"172.18.255.254", true},
      {"fd00:1::9", true},
      {"172.18.0.5", false},  // the sink itself
      {"172.18.0.1", false},  // the gateway: the host
      {"172.19.0.7", false},
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"169.254.169.254", false},  // link-local, even on an interface's network
      {"::1", false},
      {"fd00:2::9", false},
  };
  for (const auto& c : cases) {
    // refusal returns an empty string when the address is allowed and a reason otherwise, so
    // emptiness is the verdict.
    EXPECT_EQ(p.refusal(*parseIpAddress(c.address)).empty(), c.allowed) << c.address;
  }
  // The setting adds targets, and wins over the refusals.
  p.extra = *parseNetworks(" loopback , 172.18.0.1");
  for (std::string a : {"127.0.0.1", "127.9.9.9", "::1", "172.18.0.1"}) {
    EXPECT_EQ(p.refusal(*parseIpAddress(a)), "") << a;
  }
  // Any malformed entry fails the whole parse: a prefix past 32 or 128 bits, a short IPv4 address,
  // a host name, or nothing after the slash.
  for (std::string bad : {"10.0.0.0/33", "10.0.0/8", "host", "::1/129", "1.2.3.4/"}) {
    EXPECT_FALSE(parseNetworks(bad).has_value()) << bad;
  }
  // An empty setting is valid and gives no networks, unlike the malformed ones above.
  EXPECT_EQ(parseNetworks("")->size(), 0u);
}

// Fixture with one Store per test; fast() cuts the retry delay to 10 ms so the retries of a
// failing callback finish quickly, and message() stores a queued message with fixed sids and
// returns a copy for the test to deliver.
class Delivery : public ::testing::Test {
 protected:
  Store store{100};
  CallbackOptions fast() {
    CallbackOptions o;
    o.retryDelay = std::chrono::milliseconds(10);
    o.answerTimeout = std::chrono::milliseconds(2000);
    return o;
  }
  Message message(const std::string& url) {
    Message m;
    m.sid = "SM" + std::string(32, '1');
    m.accountSid = "AC" + std::string(32, '2');
    m.from = "+15005550006";
    m.to = "+15551234567";
    m.statusCallback = url;
    m.status = "queued";
    store.add(m);
    return m;
  }
  // Waits (at most 20 s) until the stored message satisfies the condition.
  template <class F>
  MessagePtr waitUntil(const std::string& sid, F done) {
    // Delivery advances the stored message asynchronously, so this polls every 10 ms; on timeout
    // it returns the last snapshot so the caller's EXPECT shows the real state instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MessagePtr m = store.get(sid);
    while (!done(*m) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      m = store.get(sid);
    }
    return m;
  }
};

// Everything after the first blank line (CRLF CRLF) is taken as the body and decoded as a form.
Params formOf(const std::string& request) {
  return parseForm(request.substr(request.find("\r\n\r\n") + 4));
}

// The search starts at a CRLF, so it never matches the request line, and it wants the exact "Name:
// " spelling; the +4 skips those two CRLF bytes plus the colon and space. Returns "" when the
// header is absent.
std::string headerOf(const std::string& request, const std::string& name) {
  size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

TEST_F(Delivery, PostsEachStatusSignedAndRetriesFailures) {
  // The first try of "sent" fails with a 500; the retry gets through.
  testing::Receiver receiver({204, 500, 200});
  std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/sms/status?p=1";
  Callbacks callbacks(store, CallbackPolicy{{}, {}, *parseNetworks("loopback")}, fast());
  Message m = message(url);
  ASSERT_TRUE(callbacks.deliver(m, "secret-token"));
  // Four posts with the list 204, 500, 200: queued gets 204, sent gets 500, its retry gets 200,
  // and delivered gets the repeated last 200, so "sent" appears twice.
  auto requests = receiver.waitFor(4);
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> statuses;
  for (const auto& r : requests) {
    // rfind(..., 0) == 0 is a starts-with check: the request line must carry the URL's path and
    // query, not the whole URL.
    EXPECT_EQ(r.rfind("POST /sms/status?p=1 HTTP/1.1\r\n", 0), 0u) << r;
    Params form = formOf(r);
    statuses.push_back(*param(form, "MessageStatus"));
    EXPECT_EQ(*param(form, "SmsStatus"), statuses.back());
    EXPECT_EQ(*param(form, "MessageSid"), m.sid);
    EXPECT_EQ(*param(form, "SmsSid"), m.sid);
    EXPECT_EQ(*param(form, "AccountSid"), m.accountSid);
    EXPECT_EQ(*param(form, "From"), m.from);
    EXPECT_EQ(*param(form, "To"), m.to);
    EXPECT_EQ(*param(form, "ApiVersion"), "2010-04-01");
    // The signature must match the form the receiver actually got, signed with the URL exactly as
    // configured, query included.
    EXPECT_EQ(headerOf(r, "X-Twilio-Signature"), requestSignature("secret-token", url, form));
    EXPECT_EQ(headerOf(r, "Content-Type").rfind("application/x-www-form-urlencoded", 0), 0u);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "sent", "sent", "delivered"}));
  // The store is updated asynchronously, so the test waits for the final status rather than
  // reading it at once.
  auto done = waitUntil(m.sid, [](const Message& x) { return x.status == "delivered"; });
  EXPECT_EQ(done->status, "delivered");
  EXPECT_EQ(done->callbackError, "");
}

TEST_F(Delivery, RecordsACallbackThatKeepsFailingOrIsRefused) {
  testing::Receiver receiver({503});
  std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/s";
  Callbacks callbacks(store, CallbackPolicy{{}, {}, *parseNetworks("loopback")}, fast());
  Message m = message(url);
  ASSERT_TRUE(callbacks.deliver(m, "t"));
  auto failed = waitUntil(
      m.sid, [](const Message& x) { return x.status == "delivered" && !x.callbackError.empty(); });
  // With 503 on every try, the queued callback is tried 3 times, and the error keeps the count and
  // the status line the receiver sent.
  EXPECT_EQ(failed->callbackError,
            "the queued callback failed 3 times: answered \"HTTP/1.1 503 X\"");
  // After a failure the later changes are not posted, but the message still moves on.
  EXPECT_EQ(receiver.waitFor(3).size(), 3u);
  EXPECT_EQ(failed->status, "delivered");

  // Without the extra allowance, loopback is no target, and nothing is sent there.
  testing::Receiver untouched({200});
  Store other(10);
  // A default policy has no own networks and no extra, so the loopback target fails the network
  // check.
  Callbacks strict(other, CallbackPolicy{}, fast());
  Message r = m;
  r.statusCallback = "http://127.0.0.1:" + std::to_string(untouched.port()) + "/s";
  other.add(r);
  ASSERT_TRUE(strict.deliver(r, "t"));
  MessagePtr refused;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    refused = other.get(r.sid);
  } while (refused->callbackError.empty() && std::chrono::steady_clock::now() < deadline);
  // Only the start of the reason is fixed: the refused address, then why it was refused.
  EXPECT_EQ(refused->callbackError.rfind("callback refused: 127.0.0.1: 127.0.0.1 is not on", 0), 0u)
      << refused->callbackError;
  strict.stop();
  EXPECT_EQ(other.get(r.sid)->status, "delivered");
}

// Through the API: a create with StatusCallback is queued, and the callbacks carry it on.
TEST_F(Delivery, ACreateWithStatusCallbackIsQueuedAndMovesOn) {
  testing::Receiver receiver({200});
  Callbacks callbacks(store, CallbackPolicy{{}, {}, *parseNetworks("loopback")}, fast());
  int counter = 0;
  // The id generator returns 31 zeros plus counter % 10, so the first created sid ends in ...01,
  // making ids predictable.
  App app{store, "", [] { return Clock::now(); },
          [&] { return std::string(31, '0') + std::to_string(++counter % 10); }, &callbacks};
  Request r;
  r.method = "POST";
  r.path = "/2010-04-01/Accounts/AC1/Messages.json";
  r.headers.push_back({"authorization", "Basic dXNlcjp0b2tlbg=="});  // user:token
  std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/cb";
  r.body = "To=%2B1555&From=%2B1500&Body=hi&StatusCallback=" + percentEncode(url);
  // handle is called directly, so the create itself goes through no socket.
  Response created = handle(r, app);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find("\"status\":\"queued\""), std::string::npos);
  // With no failure, each status is posted once: three requests, the first test's four without its
  // retry.
  auto requests = receiver.waitFor(3);
  ASSERT_EQ(requests.size(), 3u);
  // The signature is keyed by the token from the request's Basic credentials, not by any separate
  // secret.
  EXPECT_EQ(headerOf(requests[0], "X-Twilio-Signature"),
            requestSignature("token", url, formOf(requests[0])));
}

}  // namespace
}  // namespace tallix
