#pragma once

#include <string>
#include <string_view>

namespace qv::base {

// Puts text in double quotes with C-style escapes: \" and \\, \n, \t and the like, \xNN for a
// byte that is no UTF-8 and for an ASCII control, \uNNNN or \UNNNNNNNN for another code point that
// is not printable. The other characters stay as they are. The comments write a quoted name in a
// message as "<quoted>", and the error passed on as "<cause>".
std::string quote(std::string_view s);

// A name or path for a plain-text slot of a message: unchanged when every character is
// printable, else quote()d, so control characters and escape sequences never reach a terminal
// raw. Every name that qv prints goes through quote or shown.
std::string shown(std::string_view s);

}  // namespace qv::base
