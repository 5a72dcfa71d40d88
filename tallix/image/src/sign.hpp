#pragma once

#include "http.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The signature the messaging API puts on the requests it sends (X-Twilio-Signature).
namespace tallix {

std::array<uint8_t, 20> sha1(std::string_view data);
std::array<uint8_t, 20> hmacSha1(std::string_view key, std::string_view data);
// Standard base64 with padding.
std::string base64(std::string_view bytes);
// base64 of HMAC-SHA1, keyed with the auth token, over the URL followed by every parameter,
// sorted by name, as name then value with no separators.
std::string requestSignature(std::string_view authToken, std::string_view url,
                             const Params& params);

}  // namespace tallix
