#pragma once

#include <string>
#include <string_view>

namespace qv::base {

// Quotes text the way Go's %q (strconv.Quote) does.
std::string quote(std::string_view s);

}  // namespace qv::base
