/*
 * Serves verification requests under /v2/Services/{ServiceSid}. handleVerify requires parseable
 * Basic credentials, splits the service sid off the path and routes to start, to check, or to a
 * fetch or status update of one verification. start creates or re-sends a pending verification and
 * stores its code as a delivered message in app.store, so the code can be read through the message
 * listings. check compares a submitted code and either approves or counts a miss. All state lives
 * in app.verifications, a bounded, mutex-guarded deque: lookups return copies that handlers change
 * and write back with put, and aged applies expiry on read.
 */
#include "verify.hpp"

#include "app.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace tallix {

namespace {

// Verifications expire this long after creation; re-sends do not extend it, because only the
// new-verification branch of start sets expiresAt.
constexpr auto kLifetime = std::chrono::minutes(10);
// Wrong codes allowed per verification: the check after the fifth miss is refused with 429, even
// when it carries the right code.
constexpr int kMaxChecks = 5;
// Send attempts per verification, the first start included, so the sixth start for the same
// pending number gets 429.
constexpr size_t kMaxSends = 5;

// ISO 8601 in whole seconds, the verification API's form: "2025-01-06T10:00:00Z".
std::string isoSeconds(Time t) {
  // Truncates to whole seconds before to_time_t, so no fractional part is left to round.
  time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  // gmtime_r fills tm in UTC with years counted from 1900 and months from 0, hence the +1900 and
  // +1 below; a time of 10:00:00.7 prints as ...T10:00:00Z.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string verificationPath(const Verification& v) {
  // Both sids are percent-encoded so characters in them cannot split the path; verificationJson
  // prefixes the result with app.publicBase.
  return "/v2/Services/" + percentEncode(v.serviceSid) + "/Verifications/" + percentEncode(v.sid);
}

// Fields shared by the resource and the check answer, built without braces so each caller can
// append its own fields; valid follows status alone and is true only for approved.
std::string common(const Verification& v) {
  std::string out = "\"sid\":" + jsonString(v.sid);
  out += ",\"service_sid\":" + jsonString(v.serviceSid);
  out += ",\"account_sid\":" + jsonString(v.accountSid);
  out += ",\"to\":" + jsonString(v.to);
  out += ",\"channel\":" + jsonString(v.channel);
  out += ",\"status\":" + jsonString(v.status);
  out += std::string(",\"valid\":") + (v.status == "approved" ? "true" : "false");
  out += ",\"amount\":null,\"payee\":null";
  out += ",\"date_created\":" + jsonString(isoSeconds(v.created));
  out += ",\"date_updated\":" + jsonString(isoSeconds(v.updated));
  return out;
}

// The verification resource, as create, fetch and update answer it.
std::string verificationJson(const Verification& v, const App& app) {
  std::string out = "{" + common(v);
  out += ",\"lookup\":{},\"sna\":null,\"send_code_attempts\":[";
  // Attempts store only their sid and time, so each one reports the verification's channel.
  for (size_t i = 0; i < v.sendAttempts.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"attempt_sid\":" + jsonString(v.sendAttempts[i].first) +
           ",\"channel\":" + jsonString(v.channel) +
           ",\"time\":" + jsonString(isoSeconds(v.sendAttempts[i].second)) + "}";
  }
  out += "],\"url\":" + jsonString(app.publicBase + verificationPath(v)) + "}";
  return out;
}

// The answer of a check.
std::string checkJson(const Verification& v) {
  // A check answer carries neither url nor send attempts.
  return "{" + common(v) + ",\"sna_attempts_error_codes\":[]}";
}

Response invalid(std::string_view what) {
  return twilioError(400, 60200, "Invalid parameter `" + std::string(what) + "`");
}

Response unknown(const Request& r) {
  return twilioError(404, 20404, "The requested resource " + r.path + " was not found");
}

// Six digits from the random source.
std::string newCode(App& app) {
  std::string hex = app.randomHex();
  // Only the first eight hex digits are parsed, at most 0xFFFFFFFF; modulo 1000000 and %06lu keep
  // exactly six digits. When those digits are all zero, as with the tests' counter source, the
  // code is 000000.
  unsigned long value = std::strtoul(hex.substr(0, 8).c_str(), nullptr, 16);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06lu", value % 1000000);
  return buf;
}

bool validCustomCode(std::string_view code) {
  // Custom codes must be 4 to 10 ASCII letters or digits; "a b" fails on the space.
  return code.size() >= 4 && code.size() <= 10 && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

Response start(const Request& r, App& app, const std::string& service, const std::string& user) {
  Params form = parseForm(r.body);
  if (r.body.size() > kMaxFormBytes) return invalid("Body");
  const std::string* to = param(form, "To");
  const std::string* channel = param(form, "Channel");
  if (!to || to->empty()) return invalid("To");
  if (!channel || channel->empty()) return invalid("Channel");
  // The sink delivers codes as text messages only.
  if (*channel != "sms") {
    return twilioError(400, 60200, "Invalid parameter `Channel`: the sink sends codes by sms only");
  }
  if (!validRecipient(*to)) {
    return twilioError(400, 60200, "Invalid parameter `To`: " + *to);
  }
  const std::string* custom = param(form, "CustomCode");
  if (custom && !validCustomCode(*custom)) return invalid("CustomCode");
  Time now = app.now();

  // A second start for a number that has a pending verification sends its code again.
  Verification v;
  // pendingFor skips expired entries, so a start after expiry makes a new verification with a new
  // sid and code.
  if (auto pending = app.verifications.pendingFor(service, *to, now)) {
    v = std::move(*pending);
    // Counts attempts already recorded: with five stored this start would be the sixth, so it is
    // refused before anything is stored or sent.
    if (v.sendAttempts.size() >= kMaxSends) {
      return twilioError(429, 60203, "Max send attempts reached");
    }
    // A re-send keeps the old code unless CustomCode replaces it; sid, expiry and check count stay
    // as they were.
    if (custom) v.code = *custom;
  } else {
    v.sid = "VE" + app.randomHex();
    v.serviceSid = service;
    v.accountSid = user;
    v.to = *to;
    v.channel = *channel;
    v.code = custom ? *custom : newCode(app);
    v.status = "pending";
    v.created = now;
    v.expiresAt = now + kLifetime;
  }
  v.updated = now;
  // Each start, new or repeated, records its attempt before storing, so the limit check sees it on
  // the next start.
  v.sendAttempts.emplace_back("VL" + app.randomHex(), now);
  // put replaces by sid, so a re-send overwrites the pending entry in place rather than adding a
  // second one.
  app.verifications.put(v);

  Message m;
  m.sid = "SM" + app.randomHex();
  m.accountSid = user;
  m.to = v.to;
  m.messagingServiceSid = service;
  // The code is recorded as a message to the number, tagged with VerificationSid, which is how
  // clients of the sink read it back.
  m.body = "Your verification code is: " + v.code;
  m.status = "delivered";
  m.params = {{"VerificationSid", v.sid}};
  m.created = m.updated = now;
  app.store.add(std::move(m));
  return jsonResponse(201, verificationJson(v, app));
}

Response check(const Request& r, App& app, const std::string& service) {
  Params form = parseForm(r.body);
  const std::string* code = param(form, "Code");
  const std::string* to = param(form, "To");
  const std::string* sid = param(form, "VerificationSid");
  if (!code || code->empty()) return invalid("Code");
  // Either To or VerificationSid must be non-empty; the error names To in both cases.
  if ((!to || to->empty()) && (!sid || sid->empty())) return invalid("To");
  Time now = app.now();
  std::optional<Verification> v;
  // A non-empty VerificationSid wins and To is then ignored; a verification found this way that is
  // approved, canceled or expired counts as absent and gives 404.
  if (sid && !sid->empty()) {
    v = app.verifications.find(service, *sid, now);
    if (v && v->status != "pending") v.reset();
  } else {
    v = app.verifications.pendingFor(service, *to, now);
  }
  if (!v) return unknown(r);
  // The limit is tested before the comparison, so after five misses even the right code is
  // refused.
  if (v->checks >= kMaxChecks) return twilioError(429, 60202, "Max check attempts reached");
  // A match approves without touching checks; a miss increments it and leaves the status pending.
  // Codes compare as exact strings, so case and leading zeros matter.
  if (*code == v->code) {
    v->status = "approved";
  } else {
    ++v->checks;
  }
  v->updated = now;
  // Writes the changed copy back; without this the lookup's copy would be dropped and nothing
  // would change.
  app.verifications.put(*v);
  return jsonResponse(200, checkJson(*v));
}

}  // namespace

std::optional<Verification> Verifications::pendingFor(const std::string& service,
                                                      const std::string& to, Time now) const {
  std::lock_guard lock(mutex_);
  // Scans newest first, so the latest pending entry for the number wins and older ones that aged
  // shows as expired are passed over.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->serviceSid != service || it->to != to) continue;
    Verification v = aged(*it, now);
    if (v.status == "pending") return v;
  }
  return std::nullopt;
}

std::optional<Verification> Verifications::find(const std::string& service,
                                                const std::string& sidOrTo, Time now) const {
  std::lock_guard lock(mutex_);
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    // A sid match anywhere beats every To match, since the To loop runs only when no sid matched;
    // unlike pendingFor, any status is returned.
    if (it->serviceSid == service && it->sid == sidOrTo) return aged(*it, now);
  }
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->serviceSid == service && it->to == sidOrTo) return aged(*it, now);
  }
  return std::nullopt;
}

void Verifications::put(const Verification& v) {
  std::lock_guard lock(mutex_);
  // Linear search by sid; a replaced entry keeps its place in the deque.
  for (auto& item : items_) {
    if (item.sid == v.sid) {
      item = v;
      return;
    }
  }
  // Only new entries evict: at kMaxVerifications the oldest is dropped before appending.
  if (items_.size() >= kMaxVerifications) items_.pop_front();
  items_.push_back(v);
}

Verification Verifications::aged(Verification v, Time now) {
  // Expiry is worked out on each read; at exactly expiresAt a pending verification already counts
  // as expired.
  if (v.status == "pending" && now >= v.expiresAt) v.status = "expired";
  return v;
}

// POST /v2/Services/{ServiceSid}/Verifications              start (To, Channel, CustomCode)
// POST /v2/Services/{ServiceSid}/VerificationCheck          check (Code, To or VerificationSid)
// GET  /v2/Services/{ServiceSid}/Verifications/{Sid or To}  fetch
// POST /v2/Services/{ServiceSid}/Verifications/{Sid or To}  Status=canceled or approved
Response handleVerify(const Request& r, App& app) {
  auto credentials = basicCredentials(r);
  // Credentials must parse but are compared with nothing; the user becomes the accountSid of
  // verifications this request starts.
  if (!credentials) return twilioError(401, 20003, "Authenticate");
  std::string_view path = r.path;
  constexpr std::string_view kPrefix = "/v2/Services/";
  if (!path.starts_with(kPrefix)) return unknown(r);
  path.remove_prefix(kPrefix.size());
  size_t slash = path.find('/');
  // Requires a non-empty service sid followed by a slash: /v2/Services/VA1/Verifications gives
  // service VA1 and rest Verifications.
  if (slash == std::string_view::npos || slash == 0) return unknown(r);
  std::string service(path.substr(0, slash));
  std::string_view rest = path.substr(slash + 1);
  if (rest == "Verifications") {
    if (r.method != "POST") return twilioError(405, 20004, "Method not allowed");
    return start(r, app, service, credentials->first);
  }
  if (rest == "VerificationCheck") {
    if (r.method != "POST") return twilioError(405, 20004, "Method not allowed");
    return check(r, app, service);
  }
  constexpr std::string_view kOne = "Verifications/";
  // Accepts exactly one non-empty segment after Verifications/, so a trailing slash or a deeper
  // path falls through to 404.
  if (rest.starts_with(kOne) && rest.size() > kOne.size() &&
      rest.find('/', kOne.size()) == std::string_view::npos) {
    std::string key(rest.substr(kOne.size()));
    Time now = app.now();
    // The key may be a sid or a number; find tries sids first.
    auto v = app.verifications.find(service, key, now);
    if (!v) return unknown(r);
    if (r.method == "GET" || r.method == "HEAD")
      return jsonResponse(200, verificationJson(*v, app));
    if (r.method != "POST") return twilioError(405, 20004, "Method not allowed");
    Params form = parseForm(r.body);
    const std::string* status = param(form, "Status");
    // Status is validated before the pending check, so a bad value on a finished verification
    // gives 400, not 404.
    if (!status || (*status != "canceled" && *status != "approved")) return invalid("Status");
    // Only pending verifications can change; approved, canceled or expired ones answer 404.
    if (v->status != "pending") return unknown(r);
    v->status = *status;
    v->updated = now;
    app.verifications.put(*v);
    return jsonResponse(200, verificationJson(*v, app));
  }
  return unknown(r);
}

}  // namespace tallix
