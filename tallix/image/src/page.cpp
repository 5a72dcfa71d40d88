/*
 * Renders the HTML inbox and routes requests at the top level. handle dispatches by path prefix.
 * inboxPage builds either the full page or, for /inbox, only the message list. The script served
 * as /app.js fetches that list every second with the store version it last saw, and an unchanged
 * store answers 204. messagesHtml filters with the same to/account parameters that the page's
 * links and form produce, and every piece of message text passes through htmlEscape.
 */
#include "app.hpp"

#include <optional>

namespace tallix {

namespace {

// The style sheet is inline because the page's Content-Security-Policy allows inline styles; its
// default-src 'self' blocks inline scripts, so the script is served apart as /app.js.
constexpr std::string_view kStyle = R"(
body{font:15px/1.4 system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1d2330}
header{background:#1d2330;color:#fff;padding:12px 20px;display:flex;gap:16px;align-items:center;flex-wrap:wrap}
header h1{font-size:18px;margin:0}header a{color:#9cc4ff}
header form{margin-left:auto;display:flex;gap:8px}
main{max-width:900px;margin:16px auto;padding:0 12px}
.note{color:#555;font-size:13px;margin:0 0 12px}
.msg{background:#fff;border-radius:6px;padding:10px 14px;margin:0 0 10px;box-shadow:0 1px 2px #0002}
.meta{font-size:13px;color:#555;display:flex;gap:14px;flex-wrap:wrap}
.body{white-space:pre-wrap;word-break:break-word;margin:6px 0 0}
.code{font-weight:bold;background:#fff3bf;padding:0 3px;border-radius:3px}
.media a{font-size:13px;margin-right:10px}
.empty{color:#777;text-align:center;padding:40px 0}
details{font-size:12px;color:#555;margin-top:6px}
.accounts{max-width:900px;margin:12px auto 0;padding:0 12px;font-size:13px}
.accounts a.current{font-weight:bold}
.callback{font-size:13px;color:#555;margin-top:4px}.failed{color:#b00020}
)";

// The page asks for its list again only when the store changed since the version it shows:
// an unchanged store answers 204 with no body.
constexpr std::string_view kScript = R"(
const box = document.getElementById('inbox');
let version = box.dataset.version;
async function poll() {
  try {
    const q = new URLSearchParams(location.search);
    q.set('v', version);
    const r = await fetch('inbox?' + q.toString(), {cache: 'no-store'});
    if (r.status === 200) {
      version = r.headers.get('X-Tallix-Version') || version;
      box.innerHTML = await r.text();
    }
  } catch (e) {}
  setTimeout(poll, 1000);
}
setTimeout(poll, 1000);
document.getElementById('clear').addEventListener('click', async () => {
  if (!confirm('Delete every message?')) return;
  await fetch('api/messages', {method: 'DELETE'});
  poll();
});
)";

bool webUrl(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

// The body with its one-time codes highlighted; every piece escaped on its own.
std::string bodyHtml(std::string_view body) {
  // Alternates a run of non-digits with a run of digits, and wraps a run of 4 to 8 digits in the
  // code span. Example: "Code 123456, room 12" highlights 123456 but not 12.
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    size_t j = i;
    while (j < body.size() && (body[j] < '0' || body[j] > '9')) ++j;
    out += htmlEscape(body.substr(i, j - i));
    size_t k = j;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k;
    if (k - j >= 4 && k - j <= 8) {
      out += "<span class=\"code\">" + htmlEscape(body.substr(j, k - j)) + "</span>";
    } else {
      out += htmlEscape(body.substr(j, k - j));
    }
    i = k;
  }
  return out;
}

// The page shows the newest kPageMessages that its filters keep.
constexpr size_t kPageMessages = 100;

struct PageFilter {
  std::optional<std::string> to;
  std::optional<std::string> account;
};

// Empty values are dropped because the filter form always submits to=, empty when the box is
// blank; without this the page would filter on the empty string.
PageFilter pageFilter(const Request& r) {
  Params q = parseForm(r.query);
  PageFilter f;
  if (const std::string* v = param(q, "to"); v && !v->empty()) f.to = phoneFilter(*v);
  if (const std::string* v = param(q, "account"); v && !v->empty()) f.account = *v;
  return f;
}

// A link to the page with these filters.
std::string pageLink(const App& app, const PageFilter& f) {
  // account comes before to, e.g. publicBase + "/?account=AC1&to=%2B1555"; with neither filter the
  // link is publicBase + "/".
  std::string query;
  if (f.account) query += "account=" + percentEncode(*f.account);
  if (f.to) query += std::string(query.empty() ? "" : "&") + "to=" + percentEncode(*f.to);
  return app.publicBase + "/" + (query.empty() ? "" : "?" + query);
}

std::string messagesHtml(const Request& r, App& app) {
  PageFilter filter = pageFilter(r);
  // Collects at most kPageMessages matches, while found.matched counts all of them; the note below
  // compares the two.
  auto found = app.store.window(
      [&](const Message& m) {
        return (!filter.to || m.to == *filter.to) &&
               (!filter.account || Store::ofAccount(m, *filter.account));
      },
      0, kPageMessages);
  std::string out;
  out += "<p class=\"note\">" + std::to_string(app.store.size()) + " of at most " +
         std::to_string(app.store.capacity()) +
         " messages, kept in memory only: when full, the oldest are dropped";
  // The dropped count is mentioned only once the store has dropped at least one message.
  if (uint64_t dropped = app.store.dropped(); dropped > 0) {
    out += " (" + std::to_string(dropped) + " dropped so far)";
  }
  out += ". A restart of the sink loses them all.";
  if (found.matched > found.messages.size()) {
    out += " Showing the newest " + std::to_string(found.messages.size()) + " of " +
           std::to_string(found.matched) + " that match.";
  }
  out += "</p>\n";
  // An empty result names the active filters, each of them escaped.
  if (found.messages.empty()) {
    out += "<p class=\"empty\">No messages";
    if (filter.to) out += " to " + htmlEscape(*filter.to);
    if (filter.account) out += " for account " + htmlEscape(*filter.account);
    out += " yet.</p>\n";
    return out;
  }
  for (const auto& ptr : found.messages) {
    const Message& m = *ptr;
    // Each recipient link keeps the current account filter and replaces only the recipient.
    PageFilter toLink = filter;
    toLink.to = m.to;
    std::string link = app.publicBase + "/api/messages/" + percentEncode(m.sid);
    out += "<article class=\"msg\" id=\"" + htmlEscape(m.sid) + "\">\n<div class=\"meta\">";
    // The datetime attribute carries the ISO time, and the visible text uses twilioDate's format.
    out += "<time datetime=\"" + isoTime(m.created) + "\">" + htmlEscape(twilioDate(m.created)) +
           "</time>";
    out += "<span>To <a class=\"to\" href=\"" + htmlEscape(pageLink(app, toLink)) + "\">" +
           htmlEscape(m.to) + "</a></span>";
    if (!m.from.empty()) out += "<span>From <b>" + htmlEscape(m.from) + "</b></span>";
    if (!m.messagingServiceSid.empty()) {
      out += "<span>Service <b>" + htmlEscape(m.messagingServiceSid) + "</b></span>";
    }
    out += "<span class=\"status\">" + htmlEscape(m.status) + "</span>";
    out += "<span class=\"account\">" + htmlEscape(m.accountSid) + "</span>";
    out += "<a href=\"" + htmlEscape(link) + "\">" + htmlEscape(m.sid) + "</a></div>\n";
    // bodyHtml escapes the body piece by piece, so the body is not passed through htmlEscape
    // again.
    out += "<div class=\"body\">" + bodyHtml(m.body) + "</div>\n";
    if (!m.mediaUrls.empty()) {
      out += "<div class=\"media\">";
      for (const auto& url : m.mediaUrls) {
        // Only web links become links; anything else (javascript:, data:) stays text.
        if (webUrl(url)) {
          out += "<a href=\"" + htmlEscape(url) + "\" rel=\"noopener noreferrer\">" +
                 htmlEscape(url) + "</a>";
        } else {
          out += "<span>" + htmlEscape(url) + "</span>";
        }
      }
      out += "</div>\n";
    }
    if (!m.statusCallback.empty()) {
      out += "<div class=\"callback\">Status callback " + htmlEscape(m.statusCallback);
      if (!m.callbackError.empty()) {
        out += ": <span class=\"failed\">" + htmlEscape(m.callbackError) + "</span>";
      }
      out += "</div>\n";
    }
    out += "<details><summary>Other request parameters</summary><dl>";
    for (const auto& [name, value] : m.params) {
      out += "<dt>" + htmlEscape(name) + "</dt><dd>" + htmlEscape(value) + "</dd>";
    }
    out += "</dl></details>\n</article>\n";
  }
  return out;
}

}  // namespace

Response inboxPage(const Request& r, App& app, bool fragment) {
  // Read before the list, so that a change while it is built shows again on the next poll.
  std::string version = std::to_string(app.store.version());
  if (fragment) {
    Params query = parseForm(r.query);
    const std::string* seen = param(query, "v");
    // The script sends the version it shows as v. When that still matches, the 204 tells it to
    // keep its list, and no-store stops the browser from reusing an earlier answer.
    if (seen && *seen == version) return Response{204, "", "", {{"Cache-Control", "no-store"}}};
  }
  // For /inbox, this fragment together with the version header the script reads is the whole
  // answer.
  Response resp{200, "text/html; charset=utf-8", messagesHtml(r, app), {}};
  resp.headers.push_back({"Cache-Control", "no-store"});
  resp.headers.push_back({"X-Tallix-Version", version});
  if (fragment) return resp;
  std::string page = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>Tallix SMS inbox</title>\n<style>" + std::string(kStyle) + "</style>\n";
  page += "</head>\n<body>\n<header><h1>Tallix SMS inbox</h1>";
  page += "<a href=\"" + htmlEscape(app.publicBase + "/") + "\">All messages</a>";
  page += "<a href=\"" + htmlEscape(app.publicBase + "/api/messages") + "\">JSON</a>";
  PageFilter filter = pageFilter(r);
  page +=
      "<form method=\"get\" action=\"\"><input name=\"to\" placeholder=\"Filter by recipient\" "
      "value=\"" +
      htmlEscape(filter.to ? *filter.to : "") + "\">";
  if (filter.account) {
    page +=
        "<input type=\"hidden\" name=\"account\" value=\"" + htmlEscape(*filter.account) + "\">";
  }
  page += "<button>Filter</button>";
  page += "<button type=\"button\" id=\"clear\">Clear all</button></form></header>\n";
  // Every account seen, each a link to its own inbox.
  page += "<nav class=\"accounts\">Accounts: ";
  // The "all" link drops the account filter but keeps the recipient filter; it is marked current
  // when no account is chosen.
  PageFilter all = filter;
  all.account.reset();
  page += "<a href=\"" + htmlEscape(pageLink(app, all)) + "\"" +
          (filter.account ? "" : " class=\"current\"") + ">all</a>";
  // filter.account == sid compares the optional with the SID, and it is false when no account is
  // chosen.
  for (const auto& [sid, count] : app.store.accounts()) {
    PageFilter one = filter;
    one.account = sid;
    page += " <a href=\"" + htmlEscape(pageLink(app, one)) + "\"" +
            (filter.account == sid ? " class=\"current\"" : "") + ">" + htmlEscape(sid) + " (" +
            std::to_string(count) + ")</a>";
  }
  page += "</nav>\n";
  // data-version gives the script its starting version, the same one that is sent in
  // X-Tallix-Version.
  page += "<main id=\"inbox\" data-version=\"" + version + "\">\n" + resp.body + "</main>\n";
  page += "<script src=\"app.js\"></script>\n</body>\n</html>\n";
  resp.body = std::move(page);
  // Scripts from this origin only: a body that slipped past escaping still could not run.
  resp.headers.push_back({"Content-Security-Policy",
                          "default-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; "
                          "form-action 'self'"});
  return resp;
}

// The order matters: API prefixes are matched first, so /api/healthz goes to handleInspect. HEAD
// is treated like GET here, and other methods get 405 on the health and inbox paths.
Response handle(const Request& r, App& app) {
  if (r.path == "/2010-04-01" || r.path.starts_with("/2010-04-01/")) return handleTwilio(r, app);
  if (r.path.starts_with("/v2/")) return handleVerify(r, app);
  if (r.path.starts_with("/api/")) return handleInspect(r, app);
  bool get = r.method == "GET" || r.method == "HEAD";
  if (r.path == "/healthz") {
    if (!get) return Response{405, "text/plain; charset=utf-8", "method not allowed\n", {}};
    return Response{200, "application/json", "{\"status\":\"ok\"}", {}};
  }
  if (r.path == "/" || r.path == "/inbox") {
    if (!get) return Response{405, "text/plain; charset=utf-8", "method not allowed\n", {}};
    return inboxPage(r, app, r.path == "/inbox");
  }
  // /app.js answers only GET and HEAD; any other method gets the plain 404 below rather than a
  // 405.
  if (r.path == "/app.js" && get) {
    return Response{200, "text/javascript; charset=utf-8", std::string(kScript), {}};
  }
  return Response{404, "text/plain; charset=utf-8", "not found\n", {}};
}

}  // namespace tallix
