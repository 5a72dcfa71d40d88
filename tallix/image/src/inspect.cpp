/*
 * Serves the JSON inspection API: store statistics, per-account counts, filtered listings, the
 * newest message and single messages by SID, plus deleting one message or all. Query parameters
 * are read with parseForm and turned into a predicate for Store::window. Each hit is rendered by
 * itemJson, and buildListing wraps a list that stops at a byte budget.
 */
#include "app.hpp"

#include <algorithm>
#include <charconv>

namespace tallix {

namespace {

constexpr size_t kDefaultLimit = 100;
constexpr size_t kMaxLimit = 1000;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Renders one message as a JSON object. url is absolute under publicBase, with the SID
// percent-encoded. params keeps every request parameter as a [name, value] pair, in order and with
// repeats.
std::string itemJson(const Message& m, const App& app) {
  std::string out = "{";
  out += "\"sid\":" + jsonString(m.sid);
  out += ",\"account_sid\":" + jsonString(m.accountSid);
  out += ",\"to\":" + jsonString(m.to);
  out += ",\"from\":" + nullable(m.from);
  out += ",\"messaging_service_sid\":" + nullable(m.messagingServiceSid);
  out += ",\"body\":" + jsonString(m.body);
  out += ",\"media_urls\":[";
  for (size_t i = 0; i < m.mediaUrls.size(); ++i) {
    if (i > 0) out += ",";
    out += jsonString(m.mediaUrls[i]);
  }
  out += "],\"status_callback\":" + nullable(m.statusCallback);
  out += ",\"status\":" + jsonString(m.status);
  out += ",\"callback_error\":" + nullable(m.callbackError);
  out += ",\"num_segments\":" + std::to_string(numSegments(m.body));
  out += ",\"created_at\":" + jsonString(isoTime(m.created));
  out += ",\"url\":" + jsonString(app.publicBase + "/api/messages/" + percentEncode(m.sid));
  out += ",\"params\":[";
  for (size_t i = 0; i < m.params.size(); ++i) {
    if (i > 0) out += ",";
    out += "[" + jsonString(m.params[i].first) + "," + jsonString(m.params[i].second) + "]";
  }
  out += "]}";
  return out;
}

Response error(int status, std::string_view message) {
  return jsonResponse(status, "{\"error\":" + jsonString(message) + "}");
}

}  // namespace

// Query strings decode '+' as a space, so "?to=+15551234567" arrives as " 15551234567"; a leading
// space is turned back into '+'. Only the first character is changed.
std::string phoneFilter(std::string_view value) {
  std::string out(value);
  if (!out.empty() && out.front() == ' ') out.front() = '+';
  return out;
}

// GET /api/messages[?to=&from=&account=&q=&since=&limit=]  the messages, newest first
// GET /api/messages/latest?to=                              the newest (to that number), 404 if
// none GET /api/messages/{sid}                                   one message DELETE /api/messages,
// DELETE /api/messages/{sid}          clear all, or one GET /api/accounts the account SIDs seen,
// with counts GET /api/stats                                            count, capacity, dropped,
// version
Response handleInspect(const Request& r, App& app) {
  bool get = r.method == "GET" || r.method == "HEAD";
  if (r.path == "/api/stats") {
    if (!get) return error(405, "method not allowed");
    return jsonResponse(200, "{\"count\":" + std::to_string(app.store.size()) +
                                 ",\"capacity\":" + std::to_string(app.store.capacity()) +
                                 ",\"dropped\":" + std::to_string(app.store.dropped()) +
                                 ",\"version\":" + std::to_string(app.store.version()) + "}");
  }
  if (r.path == "/api/accounts") {
    if (!get) return error(405, "method not allowed");
    std::string out = "[";
    for (const auto& [sid, count] : app.store.accounts()) {
      // The opening bracket alone has size 1, so a comma goes before every entry except the first.
      if (out.size() > 1) out += ",";
      out += "{\"account_sid\":" + jsonString(sid) + ",\"messages\":" + std::to_string(count) + "}";
    }
    return jsonResponse(200, out + "]");
  }
  if (r.path == "/api/messages" || r.path == "/api/messages/" || r.path == "/api/messages/latest") {
    // DELETE clears everything on the list paths only; on /latest it falls through to 405.
    if (r.method == "DELETE" && r.path != "/api/messages/latest") {
      app.store.clear();
      return Response{204, "", "", {}};
    }
    if (!get) return error(405, "method not allowed");
    Params q = parseForm(r.query);
    std::optional<std::string> to, from;
    if (const std::string* v = param(q, "to")) to = phoneFilter(*v);
    if (const std::string* v = param(q, "from")) from = phoneFilter(*v);
    const std::string* account = param(q, "account");
    // Body and sender are matched case-insensitively against the lower-cased search text, while
    // the recipient is searched as stored.
    std::string search = lowerAscii(param(q, "q") ? *param(q, "q") : "");
    Time since{};
    bool hasSince = false;
    if (const std::string* s = param(q, "since")) {
      auto t = parseIsoTime(*s);
      if (!t) return error(400, "since must be an ISO 8601 time or a YYYY-MM-DD date");
      since = *t;
      hasSince = true;
    }
    size_t limit = kDefaultLimit;
    if (const std::string* l = param(q, "limit")) {
      size_t n = 0;
      auto [p, ec] = std::from_chars(l->data(), l->data() + l->size(), n);
      if (ec != std::errc() || p != l->data() + l->size() || l->empty()) {
        return error(400, "limit must be a number");
      }
      // A larger limit is capped at kMaxLimit rather than refused; an empty, signed or non-numeric
      // limit is a 400.
      limit = std::min(n, kMaxLimit);
    }
    // /latest wants only the single newest match.
    if (r.path == "/api/messages/latest") limit = 1;
    auto found = app.store.window(
        [&](const Message& m) {
          if (to && m.to != *to) return false;
          if (from && m.from != *from) return false;
          if (account && !Store::ofAccount(m, *account)) return false;
          // since is inclusive: a message created exactly at that time is kept.
          if (hasSince && m.created < since) return false;
          if (!search.empty()) {
            bool hit = lowerAscii(m.body).find(search) != std::string::npos ||
                       m.to.find(search) != std::string::npos ||
                       lowerAscii(m.from).find(search) != std::string::npos;
            if (!hit) return false;
          }
          return true;
        },
        0, limit);
    if (r.path == "/api/messages/latest") {
      if (found.messages.empty()) return error(404, "no message");
      return jsonResponse(200, itemJson(*found.messages.front(), app));
    }
    std::string out = buildListing(app, [&] {
      std::string items = "[";
      // The first item is always written, even if it alone exceeds the budget; from the second on,
      // the list stops once its text reaches kListingBudgetBytes.
      for (size_t i = 0; i < found.messages.size(); ++i) {
        // Past the byte budget the list ends early; ?since= or a narrower filter reads on.
        if (i > 0 && items.size() >= kListingBudgetBytes) break;
        if (i > 0) items += ",";
        items += itemJson(*found.messages[i], app);
      }
      return items + "]";
    });
    return jsonResponse(200, std::move(out));
  }
  constexpr std::string_view kPrefix = "/api/messages/";
  // Only a single path segment after the prefix is taken as a SID, so "/api/messages/a/b" falls
  // through to 404. The SID is already percent-decoded as part of the path.
  if (r.path.starts_with(kPrefix) && r.path.find('/', kPrefix.size()) == std::string::npos) {
    std::string sid = r.path.substr(kPrefix.size());
    if (r.method == "DELETE") {
      if (!app.store.remove(sid)) return error(404, "no such message");
      return Response{204, "", "", {}};
    }
    if (!get) return error(405, "method not allowed");
    auto m = app.store.get(sid);
    if (!m) return error(404, "no such message");
    return jsonResponse(200, itemJson(*m, app));
  }
  return error(404, "not found");
}

}  // namespace tallix
