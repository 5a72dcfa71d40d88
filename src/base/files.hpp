#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::base {

// The most qv reads of a file that somebody else may have put in place (a checkout's qv.yml,
// Compose and env files): far above what any of them holds, far below what would hurt.
inline constexpr size_t kMaxFileSize = 1 << 20;

// Reads a whole file without trusting what is at the path: the last component is opened
// without following a symbolic link, anything but a regular file is refused (a fifo is never
// waited on), and more than `limit` bytes fail. Errors: "open <path>: no such file or directory"
// (Errc::not_found), "open <path>: is a symbolic link, not a regular file", "open <path>: not a
// regular file", "read <path>: larger than 1 MiB".
Result<std::string> read_regular_file(const std::string& path, size_t limit = kMaxFileSize);
// Whether a regular file that read_regular_file would take is at the path: false when nothing
// is there, the same errors as read_regular_file for a link, anything else or an oversized
// file. Nothing is opened.
Result<bool> regular_file_exists(const std::string& path, size_t limit = kMaxFileSize);

// How AtomicWrite treats the file it replaces.
struct WriteOptions {
  mode_t mode = 0644;       // permission bits of a new file (the umask applies)
  bool keep_mode = true;    // an existing file keeps its own permission bits
  bool exact_mode = false;  // the new file gets exactly `mode`, whatever the umask
  bool replace = true;      // false: only a new file; anything at the path fails with
                            // Errc::exists ("create <path>: file exists"), at begin or commit
  std::string temp_path;    // empty: a fresh name beside the file; else this name, for
                            // callers that hold a lock over it (replaced when present)
};

// Replaces a file as one step: the bytes go to a temporary file in the same directory, which
// commit() flushes to disk and renames over the path. Readers see the old file or the new one,
// never a mix, and nothing is ever written through a symbolic link: a path that is a link or
// anything but a regular file is refused ("writing <path>: is a symbolic link, not a regular
// file" / "...: not a regular file"). The temporary file is opened close-on-exec, so no child
// holds it. Dropped uncommitted, it removes the temporary file.
class AtomicWrite {
 public:
  static Result<AtomicWrite> begin(const std::string& path, WriteOptions options = {});
  AtomicWrite(AtomicWrite&& other) noexcept;
  AtomicWrite& operator=(AtomicWrite&&) = delete;
  AtomicWrite(const AtomicWrite&) = delete;
  AtomicWrite& operator=(const AtomicWrite&) = delete;
  ~AtomicWrite();

  Result<> write(std::string_view data);
  // fsync, rename over the path (or link to it when nothing may be replaced), fsync the
  // directory. Errors name the temporary file or the rename; either way the temporary file is
  // gone and the old file is untouched.
  Result<> commit();
  const std::string& temp_path() const { return temp_; }

 private:
  AtomicWrite(std::string path, std::string temp, Fd fd, bool replace)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)), replace_(replace) {}
  void discard();

  std::string path_;
  std::string temp_;
  Fd fd_;
  bool replace_ = true;
};

// Puts a file that another program wrote (told to write it into a private directory on the same
// file system) at `path` as AtomicWrite::commit does: flushed, renamed over the path, the
// directory flushed. Errors: "sync <from>: ...", "rename <from> <path>: ...".
Result<> move_into_place(const std::string& from, const std::string& path);

// AtomicWrite in one call: begin, write the bytes, commit.
Result<> write_file_atomic(const std::string& path, std::string_view data,
                           WriteOptions options = {});

// Reads a whole file. A missing file is Errc::not_found ("open <path>: no such file or directory").
Result<std::string> read_file(const std::string& path);
// Writes a whole file in place (create or truncate) with the given mode for new files. Only for
// files nobody else reads while they are written (fixtures, build contexts); anything qv keeps
// goes through AtomicWrite.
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
