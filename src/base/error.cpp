#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace qv::base {

std::string errno_text(int err) {
  std::string text = std::strerror(err);
  // Go spells system messages in lower case ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error os_error(std::string_view op, std::string_view path, int err) {
  Errc code = Errc::other;
  if (err == ENOENT) code = Errc::not_found;
  if (err == EEXIST) code = Errc::exists;
  std::string msg(op);
  if (!path.empty()) msg += " " + std::string(path);
  msg += ": " + errno_text(err);
  return Error(std::move(msg), code);
}

}  // namespace qv::base
