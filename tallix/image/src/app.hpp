#pragma once

#include "http.hpp"
#include "store.hpp"
#include "text.hpp"
#include "verify.hpp"

#include <functional>
#include <semaphore>
#include <string>
#include <string_view>

// What the sink answers on its one port: the messaging REST API subset under /2010-04-01/, the
// verification API under /v2/, the inspection API under /api/, the health probe /healthz and
// the inbox page at /.
namespace tallix {

class Callbacks;

// What one stored message may hold: the form of a create, the media URLs and their length.
inline constexpr size_t kMaxFormBytes = 16 * 1024;  // names and values, decoded
inline constexpr size_t kMaxMediaUrls = 10;
inline constexpr size_t kMaxMediaUrlBytes = 1024;
inline constexpr size_t kMaxBodyCharacters = 1600;
// What one listing answer may hold: past this many bytes of items it ends early (with at least
// one item), and at most kListingsAtOnce listings are built at the same time.
inline constexpr size_t kListingBudgetBytes = 1024 * 1024;
inline constexpr std::ptrdiff_t kListingsAtOnce = 4;

struct App {
  Store& store;
  // Absolute base of the links the sink hands out (no trailing slash); empty: relative links.
  std::string publicBase;
  std::function<Time()> now;
  // 32 random lower-case hex digits, for new SIDs and verification codes.
  std::function<std::string()> randomHex;
  // Where status callbacks go; null: none are sent, and a StatusCallback is only recorded.
  Callbacks* callbacks = nullptr;
  Verifications verifications{};
  std::counting_semaphore<kListingsAtOnce> listings{kListingsAtOnce};
};

// Holds one of the listing places for a scope: listings beyond kListingsAtOnce wait for one.
class ListingSlot {
 public:
  explicit ListingSlot(App& app) : app_(app) { app_.listings.acquire(); }
  ~ListingSlot() { app_.listings.release(); }
  ListingSlot(const ListingSlot&) = delete;
  ListingSlot& operator=(const ListingSlot&) = delete;

 private:
  App& app_;
};

// Answers one request. Never throws for bad input: every failure is an HTTP answer.
Response handle(const Request& request, App& app);

// The messaging API (paths under /2010-04-01/).
Response handleTwilio(const Request& request, App& app);
// The verification API (paths under /v2/).
Response handleVerify(const Request& request, App& app);
// The inspection API (paths under /api/).
Response handleInspect(const Request& request, App& app);
// The inbox page (/) or, when fragment, only its message list (/inbox).
Response inboxPage(const Request& request, App& app, bool fragment);

// A JSON answer.
inline Response jsonResponse(int status, std::string body) {
  return Response{status, "application/json", std::move(body), {}};
}
// The text as a JSON string, or null when it is empty.
inline std::string nullable(const std::string& s) {
  return s.empty() ? "null" : jsonString(s);
}

// An error in the API's JSON shape: code, message, more_info and status.
Response twilioError(int status, int code, std::string_view message);
// The Basic credentials of the request: user and password; nullopt when they are missing or
// malformed.
std::optional<std::pair<std::string, std::string>> basicCredentials(const Request& request);
// SMS segments the body takes: 160/153 characters in GSM-7, 70/67 UTF-16 units otherwise.
int numSegments(std::string_view body);
// Whether the text is a number the sink delivers to: optional "channel:" prefix, '+', 1-15
// digits.
bool validRecipient(std::string_view to);
// A phone-number filter as a person typed it into a URL: a '+' sent unencoded arrives as a
// leading space, which is read as the '+' it was.
std::string phoneFilter(std::string_view value);
// 4 to 8 digit runs in a body, the one-time codes a developer looks for.
std::vector<std::string> oneTimeCodes(std::string_view body);

}  // namespace tallix
