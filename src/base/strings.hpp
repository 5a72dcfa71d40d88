#pragma once

#include <string>
#include <string_view>

namespace qv::base {

// The text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r). Bytes
// outside ASCII are never trimmed, whatever the locale.
std::string trimSpace(std::string_view s);

// The text with ASCII letters lower-cased; every other byte, UTF-8 included, stays as it is.
std::string toLower(std::string s);

}  // namespace qv::base
