#pragma once

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace qv::base {

// What kind of failure an error is; survives wrapping so callers can test it with is().
enum class Errc { other, not_found, exists, cancelled, eof };

// A message, its kind, and the exit status the run ends with when the error reaches the entry:
// 1, unless the failure passes on a status of its own (a child's, such as psql's).
class Error {
 public:
  explicit Error(std::string message, Errc code = Errc::other)
      : message_(std::move(message)), code_(code) {}

  // "context: message"; the code survives.
  Error wrap(std::string_view context) && {
    message_ = std::string(context) + ": " + message_;
    return std::move(*this);
  }
  // The same error, ending the run with `status`; the status survives wrapping.
  Error with_exit_status(int status) && {
    exit_status_ = status;
    return std::move(*this);
  }
  const std::string& message() const { return message_; }
  Errc code() const { return code_; }
  bool is(Errc code) const { return code_ == code; }
  int exit_status() const { return exit_status_; }

 private:
  std::string message_;
  Errc code_;
  int exit_status_ = 1;
};

template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(const tl::expected<T, Error>& e) : tl::expected<T, Error>(e) {}
  Result(tl::expected<T, Error>&& e) : tl::expected<T, Error>(std::move(e)) {}
};

inline tl::unexpected<Error> fail(std::string message, Errc code = Errc::other) {
  return tl::unexpected<Error>(Error(std::move(message), code));
}
inline tl::unexpected<Error> wrap(std::string_view context, Error cause) {
  return tl::unexpected<Error>(std::move(cause).wrap(context));
}
inline tl::unexpected<Error> fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

// An error from errno in the form Go's os package uses: "<op> <path>: <strerror>".
// ENOENT becomes Errc::not_found, EEXIST Errc::exists.
Error os_error(std::string_view op, std::string_view path, int err);
// The bare system message for errno (like Go's syscall.Errno text, lower case).
std::string errno_text(int err);

}  // namespace qv::base
