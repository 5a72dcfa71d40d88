#pragma once

#include "http.hpp"
#include "store.hpp"
#include "text.hpp"
#include "verify.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// one item).
inline constexpr size_t kListingBudgetBytes = 256 * 1024;

// The threads that build listings: few, so that concurrent listings hold a bounded amount of
// memory, and at a lower priority than the connection threads, so that a flood of listings
// cannot slow down a create. Jobs wait their turn in order.
class ListingWorkers {
 public:
  // threads == 0: every job runs on its caller's thread.
  explicit ListingWorkers(int threads);
  ~ListingWorkers();
  ListingWorkers(const ListingWorkers&) = delete;
  ListingWorkers& operator=(const ListingWorkers&) = delete;
  // Runs the job on a worker and returns its result.
  std::string run(const std::function<std::string()>& job);

 private:
  struct Job;
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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
  // Where listings are built; null: on the request's own thread.
  ListingWorkers* listings = nullptr;
};

// Builds a listing answer where the app says.
inline std::string buildListing(App& app, const std::function<std::string()>& job) {
  return app.listings ? app.listings->run(job) : job();
}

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
