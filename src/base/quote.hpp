#pragma once

#include <string>
#include <string_view>

namespace qv::base {

// Quotes text the way Go's %q (strconv.Quote) does.
std::string quote(std::string_view s);

// A name or path for a plain-text slot of a message: unchanged when every character is
// printable, else quote()d, so control characters and escape sequences never reach a terminal
// raw. Every name that qv prints goes through quote or shown.
std::string shown(std::string_view s);

}  // namespace qv::base
