/*
 * Serves the messaging REST endpoints under /2010-04-01/Accounts/{AccountSid}/Messages.
 * handleTwilio requires Basic credentials, splits the path, and dispatches to create, list, fetch,
 * update and delete. Every message response is rendered by messageJson from what app.store holds.
 * Creating a message validates the form, stores the message, and passes it to app.callbacks when a
 * status callback was given. Listing filters by To, From and dates, pages through Store::window,
 * and writes page links whose PageToken carries the exact start index.
 */
#include "app.hpp"
#include "callback.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tallix {

namespace {

constexpr std::string_view kApiVersion = "2010-04-01";
constexpr size_t kDefaultPageSize = 50;
constexpr size_t kMaxPageSize = 1000;

const std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes base64 with the '+' and '/' alphabet. acc gathers 6 bits per character, and a byte is
// emitted whenever 8 bits are available. "YWI=" gives "ab". Any data after a '=' fails. The input
// must also be a multiple of four characters with at most two '='.
std::optional<std::string> base64Decode(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : s) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;
    size_t v = kBase64.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2 || (s.size() % 4) != 0) return std::nullopt;
  return out;
}

// The account and sid are percent-encoded so that characters in them cannot change the URI's path
// structure.
std::string messageUri(const std::string& account, const std::string& sid) {
  return "/2010-04-01/Accounts/" + percentEncode(account) + "/Messages/" + percentEncode(sid) +
         ".json";
}

// The resource as the API returns it. A message just created is still "queued" (or
// "accepted" when only a messaging service was named) and not sent yet.
std::string messageJson(const Message& m, bool justCreated) {
  std::string status = m.status;
  // date_sent is null while a message is waiting; any other status reports the creation time as
  // the send time.
  std::string dateSent = status == "queued" || status == "accepted" ? "" : twilioDate(m.created);
  if (justCreated) {
    // A create response always shows the pending state, even when the stored status is already
    // "sent" because no callback will run.
    status = m.from.empty() ? "accepted" : "queued";
    dateSent.clear();
  }
  std::string uri = messageUri(m.accountSid, m.sid);
  // Removes the 5-character ".json" suffix and appends "/Media.json".
  std::string media = uri.substr(0, uri.size() - 5) + "/Media.json";
  std::string out = "{";
  out += "\"account_sid\":" + jsonString(m.accountSid);
  out += ",\"api_version\":" + jsonString(kApiVersion);
  out += ",\"body\":" + jsonString(m.body);
  out += ",\"date_created\":" + jsonString(twilioDate(m.created));
  out += ",\"date_sent\":" + nullable(dateSent);
  out += ",\"date_updated\":" + jsonString(twilioDate(m.updated));
  out += ",\"direction\":\"outbound-api\"";
  out += ",\"error_code\":null,\"error_message\":null";
  out += ",\"from\":" + nullable(m.from);
  out += ",\"messaging_service_sid\":" + nullable(m.messagingServiceSid);
  // The counts are rendered as JSON strings, not numbers.
  out += ",\"num_media\":" + jsonString(std::to_string(m.mediaUrls.size()));
  out += ",\"num_segments\":" + jsonString(std::to_string(numSegments(m.body)));
  out += ",\"price\":null,\"price_unit\":\"USD\"";
  out += ",\"sid\":" + jsonString(m.sid);
  out += ",\"status\":" + jsonString(status);
  out += ",\"subresource_uris\":{\"media\":" + jsonString(media) + "}";
  out += ",\"to\":" + jsonString(m.to);
  out += ",\"uri\":" + jsonString(uri);
  out += "}";
  return out;
}

Response notFound(const Request& r) {
  return twilioError(404, 20404, "The requested resource " + r.path + " was not found");
}

// Whether the decoded form fits what one stored message may hold.
bool formFits(const Params& form) {
  // Names and values are summed as decoded bytes: To=+1234 counts 2 + 5 = 7.
  size_t bytes = 0;
  for (const auto& [name, value] : form) bytes += name.size() + value.size();
  return bytes <= kMaxFormBytes;
}

// The form's parameters that the message holds in fields of its own.
bool heldInFields(const std::string& name) {
  // Names match exactly and case-sensitively.
  for (std::string_view n :
       {"To", "From", "MessagingServiceSid", "Body", "MediaUrl", "StatusCallback"}) {
    if (name == n) return true;
  }
  return false;
}

Response createMessage(const Request& r, App& app, const std::string& account,
                       const std::string& user, const std::string& authToken) {
  Params form = parseForm(r.body);
  // The size check runs before any field is read, so an oversized form is refused as a whole.
  if (!formFits(form)) {
    return twilioError(400, 20001,
                       "The message is too large: at most " + std::to_string(kMaxFormBytes) +
                           " bytes of parameters");
  }
  auto value = [&](std::string_view name) {
    const std::string* v = param(form, name);
    return v ? *v : std::string();
  };
  std::string to = value("To");
  if (to.empty()) return twilioError(400, 21604, "A 'To' phone number is required.");
  if (!validRecipient(to)) {
    return twilioError(400, 21211, "The 'To' number " + to + " is not a valid phone number.");
  }
  std::string from = value("From");
  std::string service = value("MessagingServiceSid");
  if (from.empty() && service.empty()) {
    return twilioError(400, 21603, "A 'From' phone number is required.");
  }
  std::string body = value("Body");
  std::vector<std::string> media;
  // Every MediaUrl value is checked. An over-long one fails the request, empty ones are skipped,
  // and the count limit applies only to the non-empty ones.
  for (auto& url : params(form, "MediaUrl")) {
    if (url.size() > kMaxMediaUrlBytes) {
      return twilioError(
          400, 21620,
          "Invalid media URL: longer than " + std::to_string(kMaxMediaUrlBytes) + " bytes");
    }
    if (!url.empty()) media.push_back(std::move(url));
  }
  if (media.size() > kMaxMediaUrls) {
    return twilioError(400, 21623, "Too many media URLs: at most " + std::to_string(kMaxMediaUrls));
  }
  if (body.empty() && media.empty()) return twilioError(400, 21602, "Message body is required.");
  // The limit is on code points, not on bytes or segments.
  if (codePoints(body) > kMaxBodyCharacters) {
    return twilioError(400, 21617,
                       "The concatenated message body exceeds the 1600 character limit.");
  }
  Message m;
  m.sid = "SM" + app.randomHex();
  m.accountSid = account;
  // user is recorded only when it differs from the path SID. Store::ofAccount and the account
  // tally both rely on this.
  if (user != account) m.user = user;
  m.to = std::move(to);
  m.from = std::move(from);
  m.messagingServiceSid = std::move(service);
  m.body = std::move(body);
  m.mediaUrls = std::move(media);
  m.statusCallback = value("StatusCallback");
  // A message with a callback goes through its states as the callbacks report them; one
  // without is sent at once.
  bool callback = !m.statusCallback.empty() && app.callbacks;
  // Without a callback the message is stored already "sent". With one, it starts in the pending
  // state that app.callbacks then advances.
  m.status = callback ? (m.from.empty() ? "accepted" : "queued") : "sent";
  for (auto& p : form) {
    // The remaining parameters keep their order and are moved out, since form is not used again.
    if (!heldInFields(p.first)) m.params.push_back(std::move(p));
  }
  m.created = m.updated = app.now();
  // The response is rendered before m is moved into the store.
  std::string out = messageJson(m, true);
  if (!callback) {
    app.store.add(std::move(m));
    return jsonResponse(201, std::move(out));
  }
  // Stored first, so that the callbacks' record of its progress finds it.
  Message queued = m;
  app.store.add(std::move(m));
  // If deliver returns false, the message is marked "sent" with a callbackError, so it does not
  // stay pending with nothing to advance it.
  if (!app.callbacks->deliver(queued, authToken)) {
    app.store.update(queued.sid, [](Message& changed) {
      changed.status = "sent";
      changed.callbackError = "callbacks not sent: too many are waiting";
    });
  }
  return jsonResponse(201, std::move(out));
}

// A time bound that is only applied when set is true.
struct DateBound {
  bool set = false;
  Time at;
};

// The list filters a page link carries on, encoded in their usual order.
std::string filterQuery(const Params& q) {
  std::string out;
  // Only these filters are carried into page links. The caller appends PageSize and Page, and
  // PageToken is never copied.
  for (std::string_view name : {"To", "From", "DateSent", "DateSent<", "DateSent>"}) {
    if (const std::string* v = param(q, name)) {
      out += percentEncode(name) + "=" + percentEncode(*v) + "&";
    }
  }
  return out;
}

// Accepts only a whole non-negative decimal. Empty input, a sign, trailing text or overflow all
// fail.
std::optional<size_t> number(const std::string& s) {
  size_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

Response listMessages(const Request& r, App& app, const std::string& account) {
  Params q = parseForm(r.query);
  const std::string* to = param(q, "To");
  const std::string* from = param(q, "From");

  // DateSent=YYYY-MM-DD is that whole day. DateSent< and DateSent> are inclusive bounds; a
  // bare date stands for the end of that day (before) or its start (after).
  DateBound after, before;
  auto bound = [&](std::string_view name, bool upper, DateBound& b) -> bool {
    const std::string* v = param(q, name);
    if (!v) return true;
    bool dateOnly = false;
    auto t = parseIsoTime(*v, &dateOnly);
    if (!t) return false;
    b.set = true;
    // A bare date D used as an upper bound becomes D at 23:59:59 UTC, so the whole of that day
    // passes.
    b.at = upper && dateOnly ? *t + std::chrono::hours(24) - std::chrono::seconds(1) : *t;
    return true;
  };
  if (!bound("DateSent>", false, after) || !bound("DateSent<", true, before)) {
    return twilioError(400, 20001, "Invalid DateSent filter: use YYYY-MM-DD or ISO 8601");
  }
  DateBound dayStart, dayEnd;
  if (const std::string* day = param(q, "DateSent")) {
    bool dateOnly = false;
    auto t = parseIsoTime(*day, &dateOnly);
    // DateSent itself must be a bare date; a full timestamp is refused.
    if (!t || !dateOnly) return twilioError(400, 20001, "Invalid DateSent: use YYYY-MM-DD");
    dayStart = {true, *t};
    dayEnd = {true, *t + std::chrono::hours(24) - std::chrono::seconds(1)};
  }

  size_t pageSize = kDefaultPageSize, page = 0;
  if (const std::string* v = param(q, "PageSize")) {
    auto n = number(*v);
    if (!n || *n == 0) return twilioError(400, 20001, "PageSize must be a positive number");
    // Sizes above kMaxPageSize are clamped rather than refused.
    pageSize = std::min(*n, kMaxPageSize);
  }
  if (const std::string* v = param(q, "Page")) {
    auto n = number(*v);
    // Page is capped so that page * pageSize stays at most 10^6 * 1000 = 10^9.
    if (!n || *n > 1000000) return twilioError(400, 20001, "Page must be a number from 0");
    page = *n;
  }

  // Bounds compare whole seconds, the precision of the dates the API shows.
  auto seconds = [](Time t) { return std::chrono::floor<std::chrono::seconds>(t); };
  auto within = [&](Time t, const DateBound& lo, const DateBound& hi) {
    if (lo.set && seconds(t) < seconds(lo.at)) return false;
    if (hi.set && seconds(t) > seconds(hi.at)) return false;
    return true;
  };
  // By default the start index comes from Page: page 2 with size 50 starts at index 100.
  size_t start = page * pageSize;
  // The page token of the sink's own next and previous links names the index the page starts at.
  if (const std::string* token = param(q, "PageToken");
      token && (token->starts_with("PA") || token->starts_with("PB"))) {
    // A PA or PB token replaces the start derived from Page. This keeps paging exact after a page
    // was cut short by the byte budget.
    if (auto n = number(token->substr(2)); n && *n <= 1000000000) start = *n;
  }
  auto all = app.store.window(
      [&](const Message& m) {
        if (to && m.to != *to) return false;
        if (from && m.from != *from) return false;
        // Every date filter is compared against created.
        return within(m.created, after, before) && within(m.created, dayStart, dayEnd);
      },
      start, pageSize);

  std::string base = "/2010-04-01/Accounts/" + percentEncode(account) + "/Messages.json?" +
                     filterQuery(q) + "PageSize=" + std::to_string(pageSize) + "&Page=";
  size_t count = 0;
  std::string items = buildListing(app, [&] {
    std::string out;
    for (const auto& m : all.messages) {
      // A page past the byte budget ends early; its next link then starts at the first
      // message left out (Page counts whole pages of PageSize, so paging goes on from the
      // message index that the token names).
      if (count > 0 && out.size() >= kListingBudgetBytes) break;
      if (count > 0) out += ",";
      out += messageJson(*m, false);
      ++count;
    }
    return out;
  });
  // For example, start 100, count 50 and matched 180 give 150 < 180, so there is a next link with
  // PageToken=PA150.
  bool more = start + count < all.matched;
  std::string out = "{\"messages\":[" + items + "]";
  out += ",\"page\":" + std::to_string(page);
  out += ",\"page_size\":" + std::to_string(pageSize);
  out += ",\"start\":" + std::to_string(start);
  // end is the inclusive index of the last message shown; an empty page reports start as its end.
  out += ",\"end\":" + std::to_string(count == 0 ? start : start + count - 1);
  out += ",\"uri\":" + jsonString(base + std::to_string(page));
  out += ",\"first_page_uri\":" + jsonString(base + "0");
  out += ",\"next_page_uri\":" + (more ? jsonString(base + std::to_string(page + 1) +
                                                    "&PageToken=PA" + std::to_string(start + count))
                                       : std::string("null"));
  out += ",\"previous_page_uri\":" +
         (page > 0 ? jsonString(base + std::to_string(page - 1) + "&PageToken=PB" +
                                std::to_string(start > pageSize ? start - pageSize : 0))
                   : std::string("null"));
  out += "}";
  return jsonResponse(200, std::move(out));
}

// Splits after the leading '/' and keeps empty pieces: "/a//b/" gives "a", "", "b", "".
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

}  // namespace

// Any well-formed Basic credentials pass: the sink knows no token to check them against.
std::optional<std::pair<std::string, std::string>> basicCredentials(const Request& r) {
  const std::string* auth = r.header("authorization");
  if (!auth || auth->size() < 6) return std::nullopt;
  // The first six bytes, including the space, are compared case-insensitively.
  std::string scheme = auth->substr(0, 6);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme != "basic ") return std::nullopt;
  std::string_view token(*auth);
  token.remove_prefix(6);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  auto decoded = base64Decode(token);
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  // Only the first colon splits the pair, so the password may contain colons or be empty, but the
  // user must not be empty.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Response twilioError(int status, int code, std::string_view message) {
  std::string body =
      "{\"code\":" + std::to_string(code) + ",\"message\":" + jsonString(message) +
      ",\"more_info\":" + jsonString("https://www.twilio.com/docs/errors/" + std::to_string(code)) +
      ",\"status\":" + std::to_string(status) + "}";
  Response r = jsonResponse(status, std::move(body));
  // A 401 carries a Basic challenge so that clients know to send credentials.
  if (status == 401) r.headers.push_back({"WWW-Authenticate", "Basic realm=\"Twilio API\""});
  return r;
}

// Allows an optional letters-only channel before the first colon, then '+' and 1 to 15 digits.
// "sms:+12345" passes; "+1-555" and ":+1" do not.
bool validRecipient(std::string_view to) {
  size_t colon = to.find(':');
  if (colon != std::string_view::npos) {
    std::string_view channel = to.substr(0, colon);
    if (channel.empty() || !std::all_of(channel.begin(), channel.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        })) {
      return false;
    }
    to.remove_prefix(colon + 1);
  }
  if (to.size() < 2 || to.size() > 16 || to.front() != '+') return false;
  return std::all_of(to.begin() + 1, to.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Response handleTwilio(const Request& r, App& app) {
  auto credentials = basicCredentials(r);
  if (!credentials) return twilioError(401, 20003, "Authenticate");
  // /2010-04-01/Accounts/{AccountSid}/Messages.json and .../Messages/{Sid}.json
  auto parts = split(r.path);
  // Anything not below /2010-04-01/Accounts/{AccountSid}/ gets a 404 in the API's error shape.
  if (parts.size() < 4 || parts[0] != kApiVersion || parts[1] != "Accounts" || parts[2].empty()) {
    return notFound(r);
  }
  const std::string& account = parts[2];
  if (parts.size() == 4 && parts[3] == "Messages.json") {
    if (r.method == "POST")
      return createMessage(r, app, account, credentials->first, credentials->second);
    if (r.method == "GET" || r.method == "HEAD") return listMessages(r, app, account);
    return twilioError(405, 20004, "Method not allowed");
  }
  // Requiring size() > 5 guarantees a non-empty sid once ".json" is removed.
  if (parts.size() == 5 && parts[3] == "Messages" && parts[4].size() > 5 &&
      parts[4].ends_with(".json")) {
    std::string sid = parts[4].substr(0, parts[4].size() - 5);
    if (r.method == "GET" || r.method == "HEAD") {
      auto m = app.store.get(sid);
      if (!m) return notFound(r);
      return jsonResponse(200, messageJson(*m, false));
    }
    if (r.method == "DELETE") {
      if (!app.store.remove(sid)) return notFound(r);
      return Response{204, "", "", {}};
    }
    if (r.method == "POST") {
      // Only Body can be changed. A POST without it returns the message unchanged.
      Params form = parseForm(r.body);
      const std::string* body = param(form, "Body");
      if (body && codePoints(*body) > kMaxBodyCharacters) {
        return twilioError(400, 21617,
                           "The concatenated message body exceeds the 1600 character limit.");
      }
      // The time is taken before update so that the change function, which runs under the store's
      // lock, only copies values.
      Time now = app.now();
      auto m = body ? app.store.update(sid,
                                       [&](Message& changed) {
                                         changed.body = *body;
                                         changed.updated = now;
                                       })
                    : app.store.get(sid);
      if (!m) return notFound(r);
      return jsonResponse(200, messageJson(*m, false));
    }
    return twilioError(405, 20004, "Method not allowed");
  }
  return notFound(r);
}

}  // namespace tallix
