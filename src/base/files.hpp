#pragma once

#include "base/error.hpp"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qv::base {

// Reads a whole file. A missing file is Errc::not_found ("open <path>: no such file or directory").
Result<std::string> read_file(const std::string& path);
// Writes a whole file in place (create or truncate) with the given mode for new files.
Result<> write_file(const std::string& path, std::string_view data, mode_t mode);
// Creates a directory and its parents with the given mode (like mkdir -p).
Result<> make_dirs(const std::string& path, mode_t mode);
// True when the path exists; errors other than "does not exist" are returned.
Result<bool> exists(const std::string& path);
// Removes a file; a missing file is not an error.
Result<> remove_file(const std::string& path);

// Path helpers with Go's path/filepath semantics.
std::string clean_path(std::string_view path);
std::string join_path(std::string_view a, std::string_view b);
std::string dir_name(std::string_view path);
// Makes a path absolute against the working directory, then cleans it.
Result<std::string> absolute_path(std::string_view path);

// Runs a clean-up when the scope ends, whatever the outcome.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace qv::base
