#pragma once

#include "http.hpp"
#include "store.hpp"
#include "text.hpp"

#include <functional>
#include <string>
#include <string_view>

// What the sink answers on its one port: the messaging REST API subset under /2010-04-01/, the
// inspection API under /api/, the health probe /healthz and the inbox page at /.
namespace tallix {

struct App {
  Store& store;
  // Absolute base of the links the sink hands out (no trailing slash); empty: relative links.
  std::string publicBase;
  std::function<Time()> now;
  // 32 random lower-case hex digits, for new message SIDs.
  std::function<std::string()> randomHex;
};

// Answers one request. Never throws for bad input: every failure is an HTTP answer.
Response handle(const Request& request, App& app);

// The messaging API (paths under /2010-04-01/).
Response handleTwilio(const Request& request, App& app);
// The inspection API (paths under /api/).
Response handleInspect(const Request& request, App& app);
// The inbox page (/) or, when fragment, only its message list (/inbox).
Response inboxPage(const Request& request, App& app, bool fragment);

// An error in the API's JSON shape: code, message, more_info and status.
Response twilioError(int status, int code, std::string_view message);
// SMS segments the body takes: 160/153 characters in GSM-7, 70/67 UTF-16 units otherwise.
int numSegments(std::string_view body);
// Whether the text is a number the sink delivers to: optional "channel:" prefix, '+', 1-15
// digits.
bool validRecipient(std::string_view to);
// 4 to 8 digit runs in a body, the one-time codes a developer looks for.
std::vector<std::string> oneTimeCodes(std::string_view body);

}  // namespace tallix
