/*
 * Reads and writes whole files on POSIX, with a guarded read for files that others may have placed
 * and an atomic replace for files qv keeps. read_regular_file and regular_file_exists both use
 * checkRegular, so they refuse links and non-regular files with the same messages and apply the
 * same size limit. AtomicWrite::begin checks the target with lstat and opens a fresh temporary
 * file beside it with O_EXCL and O_NOFOLLOW. write appends to it through writeAll, and commit
 * fsyncs, closes, renames or hard-links it into place, then syncs the directory; on each failure
 * discard removes the temporary file. Plain whole-file helpers and the lexical path helpers
 * clean_path, join_path and dir_name complete the file, and the path helpers also build the
 * temporary names.
 */
#include "base/files.hpp"

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace qv::base {
namespace {

// Picks the largest unit that divides n exactly and never rounds: 1048576 gives "1 MiB", 65536
// gives "64 KiB", and 1536 stays "1536 bytes".
std::string sizeText(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

Error tooLarge(const std::string& path, size_t limit) {
  return Error("read " + path + ": larger than " + sizeText(limit));
}

// What is at the path, judged without following a final symbolic link; nullopt-like false when
// nothing is there.
Result<bool> checkRegular(std::string_view op, const std::string& path, const struct stat& st) {
  // The link test comes first because S_ISREG is also false for a link seen by lstat, and this
  // keeps the more specific message.
  if (S_ISLNK(st.st_mode)) {
    return fail(std::string(op) + " " + path + ": is a symbolic link, not a regular file");
  }
  if (!S_ISREG(st.st_mode)) return fail(std::string(op) + " " + path + ": not a regular file");
  return true;
}

// Loops because write may accept fewer bytes than offered; after EINTR it retries from the same
// offset, and an empty view writes nothing and succeeds.
Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// The rename of a file into `path` lasts once the directory is on disk; a directory that cannot
// be synced still holds the new file.
void syncDirectory(const std::string& path) {
  // dir_name of "a/b" is "a" and of "b" is ".", so the directory that holds the new entry is the
  // one synced; open or fsync failures leave the result unchanged.
  if (int dfd = ::open(dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

Result<std::string> read_regular_file(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a fifo must not wait for a writer before it can be refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // With O_NOFOLLOW, opening a final symbolic link fails with ELOOP or EMLINK; lstat then tells a
  // link from other causes. Any other error, or a failed lstat, gives the plain os_error.
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if ((e == ELOOP || e == EMLINK) && ::lstat(path.c_str(), &st) == 0) {
      if (auto kind = checkRegular("open", path, st); !kind) return fail(std::move(kind).error());
    }
    return fail(os_error("open", path, e));
  }
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error("stat", path, errno));
  // Checks the opened descriptor rather than the path, so the object tested is the one read, even
  // if the path changes after open.
  if (auto kind = checkRegular("open", path, st); !kind) return fail(std::move(kind).error());
  // An oversized file fails before any byte is read; a file of exactly limit bytes passes.
  if (static_cast<unsigned long long>(st.st_size) > limit) return fail(tooLarge(path, limit));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_error("read", path, errno));
    }
    if (n == 0) break;
    // The size seen by fstat is no promise: the file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > limit) return fail(tooLarge(path, limit));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// lstat sees a link itself rather than its target; a missing file or missing parent (ENOENT,
// ENOTDIR) is a plain false, not an error.
Result<bool> regular_file_exists(const std::string& path, size_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(os_error("lstat", path, errno));
  }
  if (auto kind = checkRegular("open", path, st); !kind) return kind;
  if (static_cast<unsigned long long>(st.st_size) > limit) return fail(tooLarge(path, limit));
  return true;
}

// With replace false, any existing entry, even a dangling link, fails with EEXIST before
// checkRegular runs. keep_mode copies the old permission bits (07777 drops the type bits) and
// forces fchmod, so the umask cannot narrow them.
Result<AtomicWrite> AtomicWrite::begin(const std::string& path, WriteOptions options) {
  mode_t mode = options.mode;
  bool setMode = options.exact_mode;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!options.replace) return fail(os_error("create", path, EEXIST));
    if (auto kind = checkRegular("writing", path, st); !kind) return fail(std::move(kind).error());
    if (options.keep_mode) {
      mode = st.st_mode & 07777;
      setMode = true;
    }
  } else if (errno != ENOENT) {
    return fail(os_error("lstat", path, errno));
  }

  const std::string dir = dir_name(path);
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, so base is the whole path.
  const std::string base = path.substr(path.rfind('/') + 1);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string temp = options.temp_path;
  int fd = -1;
  if (!temp.empty()) {
    // A leftover may carry another mode or be a link: start from a fresh file.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
      return fail(os_error("remove", temp, errno));
    // O_EXCL means that an entry recreated between the unlink and this open makes the open fail
    // rather than be reused.
    fd = ::open(temp.c_str(), flags, mode);
    if (fd < 0) return fail(os_error("open", temp, errno));
  } else {
    // Each try names ".<base>.tmp-" plus 12 hex characters from 6 random bytes. Only EEXIST
    // retries, and the try with attempt 8 is the last, so at most nine names are tried.
    for (int attempt = 0; fd < 0; ++attempt) {
      auto bytes = random_bytes(6);
      if (!bytes) return fail(std::move(bytes).error());
      temp = join_path(dir, "." + base + ".tmp-" + hex_encode(*bytes));
      fd = ::open(temp.c_str(), flags, mode);
      if (fd < 0 && (errno != EEXIST || attempt == 8)) return fail(os_error("open", temp, errno));
    }
  }
  // The object exists before fchmod, so if fchmod fails its destructor removes the temporary file.
  AtomicWrite w(path, temp, Fd(fd), options.replace);
  if (setMode && ::fchmod(fd, mode) != 0) return fail(os_error("chmod", temp, errno));
  return w;
}

// Clearing the source's temporary name stops the moved-from destructor from unlinking the file
// this object now owns.
AtomicWrite::AtomicWrite(AtomicWrite&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      replace_(other.replace_) {
  other.temp_.clear();
}

AtomicWrite::~AtomicWrite() {
  discard();
}

// Can run more than once: after the first call fd_ is empty and temp_ is empty, so nothing more is
// closed or unlinked.
void AtomicWrite::discard() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<> AtomicWrite::write(std::string_view data) {
  // fd_ is invalid after commit and after any failed write or commit, since discard resets it, so
  // each of these cases reports "already committed".
  if (!fd_.valid()) return fail("write " + path_ + ": already committed");
  auto r = writeAll(fd_.get(), data, temp_);
  if (!r) discard();
  return r;
}

Result<> AtomicWrite::commit() {
  if (!fd_.valid()) return fail("write " + path_ + ": already committed");
  if (::fsync(fd_.get()) != 0) {
    Error e = os_error("sync", temp_, errno);
    discard();
    return fail(std::move(e));
  }
  // release hands the descriptor to close, so fd_ does not close it a second time and is invalid
  // from here on.
  if (::close(fd_.release()) != 0) {
    Error e = os_error("close", temp_, errno);
    discard();
    return fail(std::move(e));
  }
  if (replace_) {
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
      Error e = os_error("rename", temp_ + " " + path_, errno);
      discard();
      return fail(std::move(e));
    }
    // After the rename the temporary name no longer exists; clearing it keeps discard from
    // unlinking anything.
    temp_.clear();
  } else {
    // A hard link appears whole or not at all, and never over a file that came meanwhile.
    if (::link(temp_.c_str(), path_.c_str()) != 0) {
      Error e = os_error("create", path_, errno);
      discard();
      return fail(std::move(e));
    }
    // After link the file has two names, and discard removes only the temporary one, leaving path.
    discard();
  }
  syncDirectory(path_);
  return {};
}

Result<> move_into_place(const std::string& from, const std::string& path) {
  // The source is opened only to fsync it; O_NOFOLLOW refuses a link at from, and a missing source
  // fails here.
  Fd fd(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error("open", from, errno));
  if (::fsync(fd.get()) != 0) return fail(os_error("sync", from, errno));
  if (std::rename(from.c_str(), path.c_str()) != 0) {
    return fail(os_error("rename", from + " " + path, errno));
  }
  syncDirectory(path);
  return {};
}

Result<> write_file_atomic(const std::string& path, std::string_view data, WriteOptions options) {
  // If write fails, the early return destroys w, and its destructor removes the temporary file.
  auto w = AtomicWrite::begin(path, std::move(options));
  if (!w) return fail(std::move(w).error());
  if (auto r = w->write(data); !r) return r;
  return w->commit();
}

Result<std::string> read_file(const std::string& path) {
  // Unlike read_regular_file, this follows links and reads without a size limit.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> write_file(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC rewrites an existing file in place; mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error("close", path, errno));
  return {};
}

// Recurses toward the root first, so "a/b/c" creates "a", then "a/b", then "a/b/c". An EEXIST from
// mkdir is accepted, which covers a directory created between stat and mkdir.
Result<> make_dirs(const std::string& path, mode_t mode) {
  std::string p = clean_path(path);
  struct stat st;
  // stat follows links, so a link to a directory counts as present.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error("mkdir", p, ENOTDIR));
  }
  std::string parent = dir_name(p);
  // The recursion stops at "/" or ".", whose dir_name is itself.
  if (parent != p) {
    auto r = make_dirs(parent, mode);
    if (!r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error("mkdir", p, errno));
  return {};
}

Result<bool> exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(os_error("stat", path, errno));
}

Result<> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove", path, errno));
  return {};
}

// Lexical only, with no file system access: "a/./b/../c//" gives "a/c", "/../x" gives "/x" because
// ".." at the root is dropped, and "../../a" keeps both "..".
std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string join_path(std::string_view a, std::string_view b) {
  // An empty side is skipped, so ("", "b") gives "b" rather than "/b".
  if (a.empty()) return clean_path(b);
  if (b.empty()) return clean_path(a);
  return clean_path(std::string(a) + "/" + std::string(b));
}

std::string dir_name(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Cleans everything up to and including the last slash: "/a" gives "/", "a/b/" gives "a/b", and
  // "x" gives ".".
  return clean_path(path.substr(0, slash + 1));
}

Result<std::string> absolute_path(std::string_view path) {
  if (!path.empty() && path[0] == '/') return clean_path(path);
  std::vector<char> buf(4096);
  // getcwd fails when the working directory's path does not fit in the 4096-byte buffer.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return fail(os_error("getwd", "", errno));
  return join_path(buf.data(), path);
}

}  // namespace qv::base
