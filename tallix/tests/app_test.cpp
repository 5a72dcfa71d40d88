/*
 * Drives the sink end to end through handle. The Sink fixture builds an App over a Store of
 * capacity 1000, with a clock the tests move by hand and a random source that returns a counter as
 * 32 hex digits, so sids and times come out predictable. call turns a method, a target, a form
 * body and an Authorization value into a Request; create and list wrap the messages API and check
 * its status codes. Bounds and Verify reuse the fixture for size limits and verification flows,
 * and the free tests cover segment counting, recipient checks, code extraction and the listing
 * workers.
 */
#include "app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tallix {
namespace {

using nlohmann::json;

constexpr std::string_view kAccount = "DE37158117736236813451148698844996";
// base64("DE37158117736236813451148698844996:vendol")
constexpr std::string_view kAuth = "Basic REUzNzE1ODExNzczNjIzNjgxMzQ1MTE0ODY5ODg0NDk5Njp2ZW5kb2w=";

class Sink : public ::testing::Test {
 protected:
  // Capacity 1000, which /api/stats reports back as capacity.
  Store store{1000};
  Time clock = Clock::from_time_t(1736157600);  // Mon, 06 Jan 2025 10:00:00 +0000
  int counter = 0;
  // Both lambdas capture this, so moving the fixture's clock changes what every later request
  // sees.
  App app{store, "https://sms.test", [this] { return clock; },
          [this] {
            char buf[40];
            // counter is incremented before formatting, so the first sid is its prefix, 31 zeros
            // and a 1; any extra randomHex call shifts every later sid.
            std::snprintf(buf, sizeof buf, "%032x", ++counter);
            return std::string(buf);
          }};

  Response call(std::string method, std::string target, std::string body = "",
                std::string_view auth = kAuth) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    // Only the part before '?' is percent-decoded into path; the query stays raw for the handler
    // to parse.
    r.path = percentDecode(target.substr(0, q), false);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    // An empty auth sends no Authorization header at all, which is how the inspection calls below
    // are made.
    if (!auth.empty()) r.headers.push_back({"authorization", std::string(auth)});
    r.body = std::move(body);
    return handle(r, app);
  }
  std::string messages() { return "/2010-04-01/Accounts/" + std::string(kAccount) + "/Messages"; }
  // Values are percent-encoded so a leading '+' reaches the server as a plus; a status other than
  // 201 fails the test.
  json create(const std::string& to, const std::string& from, const std::string& body) {
    auto r = call("POST", messages() + ".json",
                  "To=" + percentEncode(to) + "&From=" + percentEncode(from) +
                      "&Body=" + percentEncode(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body);
  }
  json list(const std::string& query) {
    auto r = call("GET", messages() + ".json" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    return json::parse(r.body);
  }
};

TEST_F(Sink, CreatesTheResourceTheClientLibrariesRead) {
  // Two MediaUrl parameters give num_media 2; StatusCallback and ProvideFeedback are accepted
  // alongside.
  auto r = call("POST", messages() + ".json",
                "To=%2B15551234567&StatusCallback=https%3A%2F%2Fapp.test%2Fs&From=%2B15005550006"
                "&Body=Hello%20from%20the%20SDK&MediaUrl=https%3A%2F%2Fe.com%2Fa.png"
                "&MediaUrl=https%3A%2F%2Fe.com%2Fb.png&ProvideFeedback=true");
  ASSERT_EQ(r.status, 201) << r.body;
  auto m = json::parse(r.body);
  // This is the fixture's first randomHex call, so the counter is 1.
  EXPECT_EQ(m["sid"], "SM00000000000000000000000000000001");
  EXPECT_EQ(m["account_sid"], kAccount);
  EXPECT_EQ(m["api_version"], "2010-04-01");
  EXPECT_EQ(m["to"], "+15551234567");
  EXPECT_EQ(m["from"], "+15005550006");
  EXPECT_EQ(m["body"], "Hello from the SDK");
  EXPECT_EQ(m["num_media"], "2");
  EXPECT_EQ(m["num_segments"], "1");
  EXPECT_EQ(m["status"], "queued");
  EXPECT_EQ(m["direction"], "outbound-api");
  EXPECT_EQ(m["date_created"], "Mon, 06 Jan 2025 10:00:00 +0000");
  EXPECT_TRUE(m["date_sent"].is_null());
  EXPECT_TRUE(m["price"].is_null());
  EXPECT_TRUE(m["messaging_service_sid"].is_null());
  EXPECT_EQ(m["uri"], messages() + "/SM00000000000000000000000000000001.json");
  EXPECT_EQ(m["subresource_uris"]["media"],
            messages() + "/SM00000000000000000000000000000001/Media.json");

  // Read back it is sent, and the inspection API has the details.
  auto fetched =
      json::parse(call("GET", messages() + "/" + m["sid"].get<std::string>() + ".json").body);
  // The create answer says queued, but a read afterwards reports sent with date_sent filled.
  EXPECT_EQ(fetched["status"], "sent");
  EXPECT_EQ(fetched["date_sent"], "Mon, 06 Jan 2025 10:00:00 +0000");
  // The inspection API is called without credentials and returns the stored media URLs, the
  // callback and a millisecond ISO time.
  auto item = json::parse(call("GET", "/api/messages/latest?to=%2B15551234567", "", "").body);
  EXPECT_EQ(item["media_urls"], json({"https://e.com/a.png", "https://e.com/b.png"}));
  EXPECT_EQ(item["status_callback"], "https://app.test/s");
  EXPECT_EQ(item["created_at"], "2025-01-06T10:00:00.000Z");
  EXPECT_EQ(item["url"], "https://sms.test/api/messages/SM00000000000000000000000000000001");
}

TEST_F(Sink, AServiceWithoutSenderIsAccepted) {
  // With MessagingServiceSid and no From, the message is accepted with a null from and an empty
  // body, and a channel-prefixed To is valid.
  auto r = call("POST", "/2010-04-01/Accounts/AC000/Messages.json",
                "To=whatsapp%3A%2B4915123&MessagingServiceSid=MG1&MediaUrl=https%3A%2F%2Fe%2Fx");
  ASSERT_EQ(r.status, 201) << r.body;
  auto m = json::parse(r.body);
  EXPECT_EQ(m["status"], "accepted");
  EXPECT_TRUE(m["from"].is_null());
  EXPECT_EQ(m["messaging_service_sid"], "MG1");
  EXPECT_EQ(m["body"], "");
  EXPECT_EQ(m["account_sid"], "AC000");
}

TEST_F(Sink, RefusesIncompleteMessagesWithTheApiCodes) {
  struct Case {
    std::string form;
    int code;
  };
  std::string long1601(1601, 'a');
  std::string unicode1600;
  for (int i = 0; i < 1600; ++i) unicode1600 += "%C3%A9";
  // The cases fix the order of checks: a bad To gives 21211 even with From missing, a missing From
  // (21603) comes before a missing Body (21602), and length (21617) comes last. Length counts
  // characters, not bytes: 1600 encoded é are 3200 bytes and pass, while 1601 a fail.
  const std::vector<Case> cases = {
      {"", 21604},
      {"From=%2B1555&Body=x", 21604},
      {"To=&From=%2B1555&Body=x", 21604},
      {"To=12345&From=%2B1555&Body=x", 21211},
      {"To=%2B1555abc&Body=x", 21211},
      {"To=%2B&From=a&Body=x", 21211},
      {"To=%2B15551234567&Body=x", 21603},
      {"To=%2B15551234567", 21603},
      {"To=%2B15551234567&From=%2B1555", 21602},
      {"To=%2B15551234567&From=%2B1555&Body=&MediaUrl=", 21602},
      {"To=%2B15551234567&From=%2B1555&Body=" + long1601, 21617},
      {"To=%2B15551234567&From=%2B1555&Body=" + unicode1600, 0},  // 1600 characters pass
  };
  for (const auto& c : cases) {
    auto r = call("POST", messages() + ".json", c.form);
    if (c.code == 0) {
      EXPECT_EQ(r.status, 201) << c.form.substr(0, 60);
      continue;
    }
    ASSERT_EQ(r.status, 400) << c.form.substr(0, 60);
    auto e = json::parse(r.body);
    EXPECT_EQ(e["code"], c.code) << c.form.substr(0, 60);
    EXPECT_EQ(e["status"], 400);
    EXPECT_EQ(e["more_info"], "https://www.twilio.com/docs/errors/" + std::to_string(c.code));
    EXPECT_TRUE(e["message"].is_string());
  }
  // Only the final case was stored.
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(Sink, WantsBasicCredentialsButChecksNoneOfThem) {
  struct Case {
    std::string auth;
    int status;
  };
  // Any well-formed Basic value with a non-empty user passes, whatever the case of the scheme; the
  // secret is never checked.
  const std::vector<Case> cases = {
      {"", 401},
      {"Bearer abc", 401},
      {"Basic !!!", 401},
      {"Basic " + std::string("bm9jb2xvbg=="), 401},  // "nocolon"
      {"Basic OnNlY3JldA==", 401},                    // ":secret", no user
      {"basic U0sxMjM6c2VjcmV0", 200},                // "SK123:secret", an API key
      {std::string(kAuth), 200},
  };
  for (const auto& c : cases) {
    auto r = call("GET", messages() + ".json", "", c.auth);
    EXPECT_EQ(r.status, c.status) << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(json::parse(r.body)["code"], 20003);
      // Each 401 carries WWW-Authenticate as its first header.
      EXPECT_EQ(r.headers.at(0).name, "WWW-Authenticate");
    }
  }
}

TEST_F(Sink, PagesNewestFirstAndCarriesFiltersIntoTheLinks) {
  // One second apart, so newest first follows creation order; the sixth message goes to another
  // number and is filtered out.
  for (int i = 0; i < 5; ++i) {
    create("+15550000001", "+15005550006", "m" + std::to_string(i));
    clock += std::chrono::seconds(1);
  }
  create("+15550000002", "+15005550006", "other");

  auto bodies = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& m : page["messages"]) out.push_back(m["body"]);
    return out;
  };
  std::string base = messages() + ".json?To=%2B15550000001&PageSize=2&Page=";
  auto p0 = list("?To=%2B15550000001&PageSize=2");
  EXPECT_EQ(bodies(p0), (std::vector<std::string>{"m4", "m3"}));
  EXPECT_EQ(p0["page"], 0);
  EXPECT_EQ(p0["page_size"], 2);
  EXPECT_EQ(p0["start"], 0);
  // start and end are zero-based positions of the first and last message on the page: two per page
  // gives 0 to 1 here, and the third page holds only position 4.
  EXPECT_EQ(p0["end"], 1);
  EXPECT_EQ(p0["uri"], base + "0");
  EXPECT_EQ(p0["first_page_uri"], base + "0");
  EXPECT_TRUE(p0["previous_page_uri"].is_null());
  ASSERT_TRUE(p0["next_page_uri"].is_string());
  // next_page_uri carries the filter, the size, the next page number and a PageToken; only this
  // prefix is compared.
  EXPECT_EQ(p0["next_page_uri"].get<std::string>().rfind(base + "1&PageToken=", 0), 0u);

  // Following next_page_uri as the client does.
  auto p2 = list(p0["next_page_uri"].get<std::string>().substr(messages().size() + 5));
  EXPECT_EQ(bodies(p2), (std::vector<std::string>{"m2", "m1"}));
  auto last = list("?To=%2B15550000001&PageSize=2&Page=2");
  EXPECT_EQ(bodies(last), (std::vector<std::string>{"m0"}));
  EXPECT_EQ(last["start"], 4);
  EXPECT_EQ(last["end"], 4);
  EXPECT_TRUE(last["next_page_uri"].is_null());
  EXPECT_EQ(last["previous_page_uri"].get<std::string>().rfind(base + "1&PageToken=", 0), 0u);
  // A page past the end is empty and has no next link; it is not an error.
  auto beyond = list("?To=%2B15550000001&PageSize=2&Page=9");
  EXPECT_TRUE(beyond["messages"].empty());
  EXPECT_TRUE(beyond["next_page_uri"].is_null());

  // No query: every message, default page size, both ends closed.
  auto all = list("");
  EXPECT_EQ(all["messages"].size(), 6u);
  EXPECT_EQ(all["page_size"], 50);
  EXPECT_TRUE(all["next_page_uri"].is_null());
  EXPECT_EQ(all["messages"][0]["body"], "other");
  // PageSize is clamped to 1000 rather than rejected.
  EXPECT_EQ(list("?PageSize=5000")["page_size"], 1000);

  // Empty first page.
  auto none = list("?From=%2B19999999999");
  EXPECT_TRUE(none["messages"].empty());
  EXPECT_EQ(none["start"], 0);
  EXPECT_EQ(none["end"], 0);

  // A zero or non-numeric size, a negative page, a full timestamp on the exact DateSent filter and
  // a bound that is not a date all give 400 with 20001.
  for (std::string bad : {"?PageSize=0", "?PageSize=x", "?Page=-1",
                          "?DateSent=2025-01-06T10:00:00Z", "?DateSent%3C=yesterday"}) {
    auto r = call("GET", messages() + ".json" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json::parse(r.body)["code"], 20001) << bad;
  }
}

TEST_F(Sink, FiltersByDateSent) {
  // The three messages fall just before, during and just after the middle day.
  clock = Clock::from_time_t(1736121600 - 1);  // 2025-01-05T23:59:59Z
  create("+15550000001", "+1500", "sunday");
  clock = Clock::from_time_t(1736157600);  // 2025-01-06T10:00:00Z
  create("+15550000001", "+1500", "monday");
  clock = Clock::from_time_t(1736208000);  // 2025-01-07T00:00:00Z
  create("+15550000001", "+1501", "tuesday");

  auto bodies = [&](const std::string& query) {
    std::vector<std::string> out;
    json page = list(query);
    for (const auto& m : page["messages"]) out.push_back(m["body"]);
    return out;
  };
  using V = std::vector<std::string>;
  // DateSent with a date matches the whole UTC day, and the DateSent> and DateSent< forms include
  // that day.
  EXPECT_EQ(bodies("?DateSent=2025-01-06"), V{"monday"});
  EXPECT_EQ(bodies("?DateSent%3E=2025-01-06"), (V{"tuesday", "monday"}));
  EXPECT_EQ(bodies("?DateSent%3C=2025-01-06"), (V{"monday", "sunday"}));
  // Times are inclusive bounds, to the second.
  EXPECT_EQ(bodies("?DateSent%3E=2025-01-06T10%3A00%3A00Z&DateSent%3C=2025-01-06T10%3A00%3A00Z"),
            V{"monday"});
  EXPECT_EQ(bodies("?DateSent%3E=2025-01-06T10%3A00%3A01Z"), V{"tuesday"});
  // The +01:00 offset is converted, making 11:00 equal to 10:00Z; the bound is inclusive, so
  // monday is kept.
  EXPECT_EQ(bodies("?DateSent%3C=2025-01-06T11%3A00%3A00%2B01%3A00"), (V{"monday", "sunday"}));
  EXPECT_EQ(bodies("?From=%2B1500&DateSent%3E=2025-01-06"), V{"monday"});
}

TEST_F(Sink, FetchesUpdatesAndDeletesOneMessage) {
  std::string sid = create("+15550000001", "+1500", "secret 123456")["sid"];
  std::string uri = messages() + "/" + sid + ".json";
  EXPECT_EQ(json::parse(call("GET", uri).body)["body"], "secret 123456");
  // Updating with an empty body redacts it.
  auto updated = call("POST", uri, "Body=");
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(json::parse(updated.body)["body"], "");
  auto gone = call("DELETE", uri);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // After deletion every method on the message is 404 with 20404, an update included.
  for (std::string method : {"GET", "DELETE", "POST"}) {
    auto r = call(method, uri, "Body=x");
    EXPECT_EQ(r.status, 404) << method;
    auto e = json::parse(r.body);
    EXPECT_EQ(e["code"], 20404);
    EXPECT_EQ(e["status"], 404);
  }
  // Only the Messages resource exists, and only with the .json suffix; an unsupported method on it
  // gives 20004.
  EXPECT_EQ(call("GET", "/2010-04-01/Accounts/AC1/Calls.json").status, 404);
  EXPECT_EQ(call("GET", messages()).status, 404);  // only .json
  EXPECT_EQ(json::parse(call("PUT", messages() + ".json").body)["code"], 20004);
}

TEST_F(Sink, InspectionApiListsSearchesAndClears) {
  // Created at 10:00:00, 10:00:02 and 10:00:04.
  create("+15550000001", "+1500", "Your code is 424242");
  clock += std::chrono::seconds(2);
  create("+15550000002", "+1501", "Welcome aboard");
  clock += std::chrono::seconds(2);
  create("+15550000001", "+1501", "Your code is 777777");

  auto get = [&](const std::string& target) {
    auto r = call("GET", target, "", "");
    EXPECT_EQ(r.status, 200) << target << r.body;
    return json::parse(r.body);
  };
  auto bodies = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const auto& m : get(target)) out.push_back(m["body"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(bodies("/api/messages").size(), 3u);
  EXPECT_EQ(bodies("/api/messages?to=%2B15550000001"),
            (V{"Your code is 777777", "Your code is 424242"}));
  // limit cuts the newest-first list; q matches regardless of case.
  EXPECT_EQ(bodies("/api/messages?from=%2B1501&limit=1"), V{"Your code is 777777"});
  EXPECT_EQ(bodies("/api/messages?q=WELCOME"), V{"Welcome aboard"});
  // since is inclusive: the message created at exactly 10:00:02 is listed.
  EXPECT_EQ(bodies("/api/messages?since=2025-01-06T10%3A00%3A02Z"),
            (V{"Your code is 777777", "Welcome aboard"}));
  EXPECT_EQ(get("/api/messages/latest?to=%2B15550000001")["body"], "Your code is 777777");
  EXPECT_EQ(call("GET", "/api/messages/latest?to=%2B19", "", "").status, 404);
  EXPECT_EQ(call("GET", "/api/messages?since=soon", "", "").status, 400);
  // After three creates the store reports version 3 and nothing dropped.
  EXPECT_EQ(get("/api/stats"),
            json::parse(R"({"count":3,"capacity":1000,"dropped":0,"version":3})"));

  std::string sid = get("/api/messages?q=welcome")[0]["sid"];
  EXPECT_EQ(get("/api/messages/" + sid)["to"], "+15550000002");
  EXPECT_EQ(call("DELETE", "/api/messages/" + sid, "", "").status, 204);
  EXPECT_EQ(call("GET", "/api/messages/" + sid, "", "").status, 404);
  // DELETE on the collection clears every message.
  EXPECT_EQ(call("DELETE", "/api/messages", "", "").status, 204);
  EXPECT_TRUE(get("/api/messages").empty());
  EXPECT_EQ(call("GET", "/healthz", "", "").body, R"({"status":"ok"})");
}

TEST_F(Sink, DropsTheOldestPastTheCapAndSaysSo) {
  Store small(2);
  // tiny shares the fixture's clock and random source but has a store of two and no public base.
  App tiny{small, "", app.now, app.randomHex};
  for (std::string body : {"one", "two", "three"}) {
    Request r;
    r.method = "POST";
    r.path = "/2010-04-01/Accounts/AC1/Messages.json";
    r.headers.push_back({"authorization", std::string(kAuth)});
    r.body = "To=%2B1555&From=%2B1500&Body=" + body;
    ASSERT_EQ(handle(r, tiny).status, 201);
  }
  Request page;
  page.method = "GET";
  page.path = "/";
  std::string html = handle(page, tiny).body;
  // Three creates into a store of two: the first is dropped and counted.
  EXPECT_NE(html.find("2 of at most 2 messages"), std::string::npos);
  EXPECT_NE(html.find("the oldest are dropped (1 dropped so far)"), std::string::npos);
  EXPECT_NE(html.find(">three<"), std::string::npos);
  EXPECT_EQ(html.find(">one<"), std::string::npos);
  // Without a public base URL the links are relative.
  EXPECT_NE(html.find("href=\"/api/messages/SM"), std::string::npos);
}

TEST_F(Sink, InboxPageEscapesEverythingItShows) {
  // Markup goes into the path account, From, Body, both media URLs and an extra parameter's name
  // and value, so every field the page shows is exercised.
  auto r = call("POST", "/2010-04-01/Accounts/%3Cem%3E/Messages.json",
                "To=%2B15550000001&From=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E"
                "&Body=%3Cscript%3Ealert(%22x%22)%3C%2Fscript%3E%20code%20123456"
                "&MediaUrl=javascript%3Aalert(1)&MediaUrl=https%3A%2F%2Fe.com%2F%22a%3E.png"
                "&%3Ciframe%3E=%3Cem%3E");
  ASSERT_EQ(r.status, 201) << r.body;
  for (std::string target : {"/", "/inbox", "/?to=%3Cscript%3E"}) {
    auto page = call("GET", target, "", "");
    ASSERT_EQ(page.status, 200);
    const std::string& html = page.body;
    // No markup from the message survives: every '<' from it is escaped.
    for (std::string raw : {"<script>alert", "<img", "<iframe", "<em>", "\"a>.png",
                            "href=\"javascript:", "<script>\""}) {
      EXPECT_EQ(html.find(raw), std::string::npos) << target << " has " << raw;
    }
    // The page filtered to a number with no messages only needs the escaping checks.
    if (target == "/?to=%3Cscript%3E") continue;
    // A six-digit run in the body is wrapped in a code span once the rest is escaped.
    EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; code "
                        "<span class=\"code\">123456</span>"),
              std::string::npos)
        << html;
    // A javascript: media URL is shown as text, not a link, while a quote inside an https URL is
    // escaped within its href.
    EXPECT_NE(html.find("<span>javascript:alert(1)</span>"), std::string::npos);
    EXPECT_NE(html.find("href=\"https://e.com/&quot;a&gt;.png\""), std::string::npos);
  }
  auto page = call("GET", "/", "", "");
  bool csp = false;
  for (const auto& h : page.headers) csp |= h.name == "Content-Security-Policy";
  EXPECT_TRUE(csp);
  EXPECT_NE(page.body.find("href=\"https://sms.test/api/messages\""), std::string::npos);
}

TEST(Segments, CountsGsmAndUnicodeBodies) {
  struct Case {
    std::string body;
    int want;
  };
  std::string euro;
  for (int i = 0; i < 80; ++i) euro += "\xE2\x82\xAC";  // € takes two septets
  std::string e70, e71;
  for (int i = 0; i < 70; ++i) e70 += "\xC3\xAF";  // ï is not GSM-7
  e71 = e70 + "\xC3\xAF";
  std::string emoji35, emoji36;
  for (int i = 0; i < 35; ++i) emoji35 += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  emoji36 = emoji35 + "\xF0\x9F\x98\x80";
  // GSM-7 fits 160 septets in a single segment and 153 in each of several, so 306 make two and 307
  // three. Other text counts UTF-16 units, 70 in one segment: 80 euro signs are 160 septets and
  // one more character overflows, and 36 emoji are 72 units.
  const std::vector<Case> cases = {
      {"", 1},
      {std::string(160, 'a'), 1},
      {std::string(161, 'a'), 2},
      {std::string(306, 'a'), 2},
      {std::string(307, 'a'), 3},
      {"caf\xC3\xA9 \xC3\xA0 \xC3\x9F", 1},  // é, à and ß are GSM-7
      {euro, 1},
      {euro + "a", 2},
      {e70, 1},
      {e71, 2},
      {emoji35, 1},
      {emoji36, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(numSegments(c.body), c.want) << c.body.substr(0, 20);
}

TEST(Recipients, AcceptsE164AndChannelAddresses) {
  // A '+' and 1 to 15 digits, optionally after a channel name and ':'; sixteen digits, spaces,
  // letters or a missing '+' fail.
  for (std::string ok : {"+15551234567", "+4", "whatsapp:+4915123456789", "+123456789012345"}) {
    EXPECT_TRUE(validRecipient(ok)) << ok;
  }
  for (std::string bad : {"15551234567", "+", "+1 555", "+1234567890123456", ":+1555",
                          "what sapp:+1555", "+1555a", "whatsapp:1555"}) {
    EXPECT_FALSE(validRecipient(bad)) << bad;
  }
  // Codes are runs of 4 to 8 digits: 123 is too short, 123456789 too long, and 0042 is found right
  // after a letter.
  EXPECT_EQ(oneTimeCodes("code 123 4567 12345678 123456789 x0042"),
            (std::vector<std::string>{"4567", "12345678", "0042"}));
}

}  // namespace
}  // namespace tallix

namespace tallix {
namespace {

using nlohmann::json;

class Bounds : public Sink {};

// What one message may hold is capped, on create and on update alike.
TEST_F(Bounds, CapsWhatOneMessageHolds) {
  std::string media;
  // Exactly kMaxMediaUrls URLs are allowed; the second case adds one more and gets 21623.
  for (size_t i = 0; i < kMaxMediaUrls; ++i)
    media += "&MediaUrl=https%3A%2F%2Fe.com%2F" + std::to_string(i);
  // The prefix plus kMaxMediaUrlBytes letters exceeds the limit, while its first kMaxMediaUrlBytes
  // bytes sit exactly at it and pass.
  std::string longUrl = "https://e.com/" + std::string(kMaxMediaUrlBytes, 'a');
  struct Case {
    std::string form;
    int status;
    int code;
  };
  const std::vector<Case> cases = {
      {"To=%2B1555&From=%2B1500" + media, 201, 0},
      {"To=%2B1555&From=%2B1500" + media + "&MediaUrl=https%3A%2F%2Fe.com%2Fx", 400, 21623},
      {"To=%2B1555&From=%2B1500&MediaUrl=" + percentEncode(longUrl), 400, 21620},
      {"To=%2B1555&From=%2B1500&MediaUrl=" + percentEncode(longUrl.substr(0, kMaxMediaUrlBytes)),
       201, 0},
      {"To=%2B1555&From=%2B1500&Body=" + std::string(kMaxBodyCharacters, 'x'), 201, 0},
      {"To=%2B1555&From=%2B1500&Body=" + std::string(kMaxBodyCharacters + 1, 'x'), 400, 21617},
      // Parameters the API ignores still count towards the size of the stored form.
      {"To=%2B1555&From=%2B1500&Body=x&Other=" + std::string(kMaxFormBytes, 'o'), 400, 20001},
  };
  for (const auto& c : cases) {
    auto r = call("POST", messages() + ".json", c.form);
    EXPECT_EQ(r.status, c.status) << c.form.substr(0, 120) << r.body;
    if (c.code != 0) {
      EXPECT_EQ(json::parse(r.body)["code"], c.code) << c.form.substr(0, 120);
    }
  }
  std::string sid = create("+1555", "+1500", "short")["sid"];
  std::string uri = messages() + "/" + sid + ".json";
  // A rejected update leaves the stored body unchanged, and a body exactly at the limit is
  // accepted on update too.
  auto tooLong = call("POST", uri, "Body=" + std::string(kMaxBodyCharacters + 1, 'y'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(json::parse(tooLong.body)["code"], 21617);
  EXPECT_EQ(json::parse(call("GET", uri).body)["body"], "short");
  EXPECT_EQ(call("POST", uri, "Body=" + std::string(kMaxBodyCharacters, 'y')).status, 200);
}

// A page that the byte budget ends early links on to the first message it left out, so
// following next_page_uri reads every message exactly once.
TEST_F(Bounds, PagingPastTheByteBudgetLosesNothing) {
  std::string big(kMaxBodyCharacters - 10, '\x01');  // six bytes each once escaped in JSON
  // Each body escapes to about six times kMaxBodyCharacters bytes, so one budget holds about
  // kListingBudgetBytes / (6 * kMaxBodyCharacters) messages; twice that plus 20 forces at least
  // three pages even at PageSize 1000.
  size_t total = 2 * kListingBudgetBytes / (6 * kMaxBodyCharacters) + 20;
  for (size_t i = 0; i < total; ++i) {
    clock += std::chrono::seconds(1);
    create("+1555", "+1500", std::to_string(i) + big);
  }
  std::vector<std::string> seen;
  std::string next = messages() + ".json?PageSize=1000";
  int pages = 0;
  while (!next.empty()) {
    auto r = call("GET", next);
    ASSERT_EQ(r.status, 200);
    // A page may run past the budget, but by less than twenty full-size messages.
    EXPECT_LE(r.body.size(), kListingBudgetBytes + 20 * kMaxBodyCharacters);
    auto page = json::parse(r.body);
    for (const auto& m : page["messages"]) seen.push_back(m["sid"]);
    next = page["next_page_uri"].is_null() ? "" : page["next_page_uri"].get<std::string>();
    ++pages;
    // Bounds the loop if next links never end.
    ASSERT_LT(pages, 10);
  }
  EXPECT_GT(pages, 2);
  ASSERT_EQ(seen.size(), total);
  std::set<std::string> distinct(seen.begin(), seen.end());
  // Distinct sids equal to the total show that no message was listed twice or left out.
  EXPECT_EQ(distinct.size(), total);
  // The inspection API ends early the same way and defaults to a bounded count.
  auto inspect = call("GET", "/api/messages?limit=1000", "", "");
  EXPECT_LE(inspect.body.size(), kListingBudgetBytes + 20 * kMaxBodyCharacters);
  // limit=1000 still returns fewer than all messages, cut by the same budget.
  EXPECT_LT(json::parse(inspect.body).size(), total);
}

// Phone-number filters typed into a URL with an unencoded '+', per-account filters, and the
// page asking only for changes.
TEST_F(Sink, FiltersByNumberAndAccountAndPollsOnlyChanges) {
  create("+15550000001", "+1500", "for one");
  auto other = call("POST", "/2010-04-01/Accounts/ACother/Messages.json",
                    "To=%2B15550000002&From=%2B1500&Body=for%20two");
  ASSERT_EQ(other.status, 201);
  auto bodies = [&](const std::string& target) {
    std::vector<std::string> out;
    for (const auto& m : json::parse(call("GET", target, "", "").body)) out.push_back(m["body"]);
    return out;
  };
  using V = std::vector<std::string>;
  // An unencoded '+' arrives as a space after query decoding; both this form and an explicit %20
  // find the number.
  EXPECT_EQ(bodies("/api/messages?to=+15550000001"), V{"for one"});
  EXPECT_EQ(bodies("/api/messages?to=%2015550000001"), V{"for one"});
  EXPECT_EQ(bodies("/api/messages?from=+1500&to=+15550000002"), V{"for two"});
  EXPECT_EQ(bodies("/api/messages?account=ACother"), V{"for two"});
  // A message belongs to its path's account and to its Basic user's: the Node SDK puts a
  // placeholder AC SID in the path and keeps the project's SID as the user.
  EXPECT_EQ(bodies("/api/messages?account=" + std::string(kAccount)), (V{"for two", "for one"}));
  EXPECT_EQ(json::parse(call("GET", "/api/messages/latest?to=+15550000002", "", "").body)["body"],
            "for two");
  // Each account is listed with its count; kAccount has both messages because it is the Basic user
  // of both requests.
  auto accounts = json::parse(call("GET", "/api/accounts", "", "").body);
  EXPECT_EQ(accounts, json::parse(R"([{"account_sid":"ACother","messages":1},
      {"account_sid":"DE37158117736236813451148698844996","messages":2}])"));

  auto page = call("GET", "/?account=ACother&to=+15550000002", "", "");
  EXPECT_NE(page.body.find(">for two<"), std::string::npos);
  EXPECT_EQ(page.body.find(">for one<"), std::string::npos);
  // The account list links to each inbox, keeping the other filter.
  EXPECT_NE(page.body.find("href=\"https://sms.test/?account=ACother&amp;to=%2B15550000002\""),
            std::string::npos);
  EXPECT_NE(page.body.find("href=\"https://sms.test/?to=%2B15550000002\""), std::string::npos);
  // The filter form is refilled with the decoded number.
  EXPECT_NE(page.body.find("value=\"+15550000002\""), std::string::npos);
  std::string version;
  for (const auto& h : page.headers) {
    if (h.name == "X-Tallix-Version") version = h.value;
  }
  ASSERT_FALSE(version.empty());
  // Asking with the current version gets 204; once a message is added, the same version gets the
  // full page.
  EXPECT_EQ(call("GET", "/inbox?v=" + version, "", "").status, 204);
  create("+15550000001", "+1500", "another");
  auto changed = call("GET", "/inbox?v=" + version, "", "");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find(">another<"), std::string::npos);
}

class Verify : public Sink {
 protected:
  // A fixed service sid; handleVerify takes whatever precedes the next slash.
  std::string service = "VA" + std::string(32, 'a');
  Response post(const std::string& path, const std::string& form) {
    return call("POST", "/v2/Services/" + service + path, form);
  }
  // Reads the newest message to the number through the inspection API and returns its last
  // code-like digit run, or an empty string.
  std::string lastCode(const std::string& to) {
    auto r = call("GET", "/api/messages/latest?to=" + percentEncode(to), "", "");
    EXPECT_EQ(r.status, 200);
    auto codes = oneTimeCodes(json::parse(r.body)["body"].get<std::string>());
    return codes.empty() ? "" : codes.back();
  }
};

TEST_F(Verify, SendsACodeAsAMessageAndChecksIt) {
  auto started = post("/Verifications", "To=%2B15551234567&Channel=sms");
  ASSERT_EQ(started.status, 201) << started.body;
  auto v = json::parse(started.body);
  EXPECT_EQ(v["status"], "pending");
  EXPECT_EQ(v["valid"], false);
  EXPECT_EQ(v["service_sid"], service);
  EXPECT_EQ(v["account_sid"], kAccount);
  EXPECT_EQ(v["date_created"], "2025-01-06T10:00:00Z");
  EXPECT_EQ(v["send_code_attempts"].size(), 1u);
  std::string sid = v["sid"];
  EXPECT_EQ(sid.substr(0, 2), "VE");
  EXPECT_EQ(v["url"], "https://sms.test/v2/Services/" + service + "/Verifications/" + sid);
  // With the fixture's counter source the first eight hex digits are zeros, so the code comes out
  // 000000.
  std::string code = lastCode("+15551234567");
  ASSERT_EQ(code.size(), 6u);

  // A second start while pending sends the same code again, under the same verification.
  auto again = json::parse(post("/Verifications", "To=%2B15551234567&Channel=sms").body);
  EXPECT_EQ(again["sid"], sid);
  EXPECT_EQ(again["send_code_attempts"].size(), 2u);
  EXPECT_EQ(lastCode("+15551234567"), code);

  // Guarantees a code that differs from the one sent, whatever it is.
  std::string wrong = code == "000000" ? "111111" : "000000";
  // A miss by To leaves the verification pending and counts one check.
  auto miss = json::parse(post("/VerificationCheck", "To=%2B15551234567&Code=" + wrong).body);
  EXPECT_EQ(miss["status"], "pending");
  EXPECT_EQ(miss["valid"], false);
  auto hit = post("/VerificationCheck", "VerificationSid=" + sid + "&Code=" + code);
  ASSERT_EQ(hit.status, 200);
  auto approved = json::parse(hit.body);
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["valid"], true);
  EXPECT_TRUE(approved["sna_attempts_error_codes"].is_array());
  auto fetched = call("GET", "/v2/Services/" + service + "/Verifications/" + sid);
  EXPECT_EQ(json::parse(fetched.body)["status"], "approved");
  // Approved is final: there is nothing pending left to check.
  auto after = post("/VerificationCheck", "To=%2B15551234567&Code=" + code);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(json::parse(after.body)["code"], 20404);
}

TEST_F(Verify, RefusesBadStartsAndEndsExpiredOrOverusedVerifications) {
  struct Case {
    std::string path, form;
    int status, code;
  };
  // Missing To or Channel, a non-sms channel, a number without '+', a custom code with a space,
  // and a check lacking Code or any target all give 60200; an unknown number or sid gives 404.
  const std::vector<Case> cases = {
      {"/Verifications", "Channel=sms", 400, 60200},
      {"/Verifications", "To=%2B1555", 400, 60200},
      {"/Verifications", "To=%2B1555&Channel=email", 400, 60200},
      {"/Verifications", "To=12345&Channel=sms", 400, 60200},
      {"/Verifications", "To=%2B1555&Channel=sms&CustomCode=a%20b", 400, 60200},
      {"/VerificationCheck", "To=%2B1555", 400, 60200},
      {"/VerificationCheck", "Code=123456", 400, 60200},
      {"/VerificationCheck", "To=%2B1999&Code=123456", 404, 20404},
      {"/Verifications/VEnone", "Status=canceled", 404, 20404},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.form);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.form;
    EXPECT_EQ(json::parse(r.body)["code"], c.code) << c.path << " " << c.form;
  }
  // Without an Authorization header the request is 401 before any routing.
  EXPECT_EQ(call("POST", "/v2/Services/" + service + "/Verifications", "To=%2B1555&Channel=sms", "")
                .status,
            401);

  // A custom code is the one sent; ten minutes later the verification has expired.
  ASSERT_EQ(post("/Verifications", "To=%2B1555&Channel=sms&CustomCode=4711").status, 201);
  EXPECT_EQ(lastCode("+1555"), "4711");
  // Exactly ten minutes reaches expiresAt, which aged already counts as expired.
  clock += std::chrono::minutes(10);
  EXPECT_EQ(post("/VerificationCheck", "To=%2B1555&Code=4711").status, 404);

  // Five wrong codes, then checks are refused, the right code too.
  ASSERT_EQ(post("/Verifications", "To=%2B1666&Channel=sms&CustomCode=9999").status, 201);
  // Five misses bring checks to 5; the sixth check, right code or not, gets 429 with 60202.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(json::parse(post("/VerificationCheck", "To=%2B1666&Code=1").body)["status"],
              "pending");
  }
  auto locked = post("/VerificationCheck", "To=%2B1666&Code=9999");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(json::parse(locked.body)["code"], 60202);

  // A canceled verification can no longer be checked.
  auto v = json::parse(post("/Verifications", "To=%2B1777&Channel=sms&CustomCode=1234").body);
  // Cancels by sid through the update form, leaving no pending verification for +1777.
  auto canceled = post("/Verifications/" + v["sid"].get<std::string>(), "Status=canceled");
  EXPECT_EQ(json::parse(canceled.body)["status"], "canceled");
  EXPECT_EQ(post("/VerificationCheck", "To=%2B1777&Code=1234").status, 404);
}

}  // namespace
}  // namespace tallix

namespace tallix {
namespace {

// Listings built on the workers come back to their own callers, errors included, however many
// callers wait at once.
TEST(ListingWorkers, ReturnEachJobsResultToItsCaller) {
  // Sixteen callers share two workers, each expecting back the string of its own index.
  ListingWorkers workers(2);
  std::vector<std::thread> callers;
  std::vector<std::string> got(16);
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = workers.run([i] { return std::to_string(i); }); });
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
  // An exception thrown by a job reaches the caller of run.
  EXPECT_THROW(workers.run([]() -> std::string { throw std::runtime_error("x"); }),
               std::runtime_error);
  // With zero workers, run still returns the job's result.
  ListingWorkers inline_(0);
  EXPECT_EQ(inline_.run([] { return std::string("here"); }), "here");
}

}  // namespace
}  // namespace tallix
