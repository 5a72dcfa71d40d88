#include "project/hosts.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

namespace qv::project {
namespace {

// Far above any real hosts file; a bigger one is refused rather than read whole.
constexpr size_t kMaxHostsFile = 16 << 20;

// Loops because write may take fewer bytes than asked. An EINTR retries the same bytes, and each
// successful write drops what it took from the front of `data`.
Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::os_error("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// EROFS counts as a privilege failure here as well, so a read-only hosts file also gets the root
// hint.
bool permissionError(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

// Errors that are not permission errors come back unchanged; only those that are get the suffix
// added to the os_error message.
base::Error needsRoot(std::string_view op, const std::string& path, int err) {
  auto e = base::os_error(op, path, err);
  if (!permissionError(err)) return e;
  return base::Error(e.message() + " (changing the hosts file needs root)");
}

// A new file beside `path` with the given owner and mode, holding `data`, flushed to disk.
// Returns its name; the caller renames or removes it.
Result<std::string> writeSibling(const std::string& path, const std::string& suffix,
                                 std::string_view data, const struct stat& like) {
  std::string temp = path + suffix;
  ::unlink(temp.c_str());
  // O_EXCL together with O_NOFOLLOW makes the open fail rather than follow or reuse anything that
  // appears at `temp` after the unlink. The file starts at 0600 and only gets the final mode from
  // fchmod below.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(needsRoot("create", temp, errno));
  base::ScopeExit closeFd([fd] { ::close(fd); });
  // Every failure after the file exists removes it again, so only a successful return leaves the
  // temp file for the caller.
  auto fail = [&](base::Error e) -> Result<std::string> {
    ::unlink(temp.c_str());
    return base::fail(std::move(e));
  };
  if (auto w = writeAll(fd, data, temp); !w) return fail(std::move(w).error());
  // Owner first: a chown clears the set-id bits that fchmod then sets as they were.
  if (::geteuid() == 0 && ::fchown(fd, like.st_uid, like.st_gid) != 0)
    return fail(base::os_error("chown", temp, errno));
  // The 07777 mask keeps the permission, set-id and sticky bits and drops the file-type bits. For
  // example, an st_mode of 0100604 gives 0604.
  if (::fchmod(fd, like.st_mode & 07777) != 0) return fail(base::os_error("chmod", temp, errno));
  // The data is flushed before the name is returned, so a later rename publishes content that is
  // already on disk.
  if (::fsync(fd) != 0) return fail(base::os_error("sync", temp, errno));
  return temp;
}

// Syncing the directory makes a rename in it durable. An open or fsync failure here is ignored.
void syncDirectory(const std::string& path) {
  if (int dfd = ::open(base::dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

// Rewrites the open file in place: where it is a mount point no rename can replace it.
Result<> rewriteInPlace(int fd, std::string_view data, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::fail(base::os_error("seek", path, errno));
  if (auto w = writeAll(fd, data, path); !w) return w;
  // Truncating after the write removes the old tail when the new text is shorter. For example,
  // with 120 old bytes and 80 new ones, bytes 80 to 119 go.
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0)
    return base::fail(base::os_error("truncate", path, errno));
  if (::fsync(fd) != 0) return base::fail(base::os_error("sync", path, errno));
  return {};
}

// Returns the offset just past the newline, or the text size for a last line without one. For
// "ab\ncd", from 0 gives 3 and from 3 gives 5.
size_t lineEnd(std::string_view text, size_t from) {
  size_t nl = text.find('\n', from);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// The offset of the first line at or after `from` that is exactly `line` (less its newline).
size_t findLine(std::string_view text, std::string_view line, size_t from) {
  // Each line is compared without its "\n" and then one "\r", so CRLF files match too. A marker
  // only counts when it is the whole line.
  while (from < text.size()) {
    size_t end = lineEnd(text, from);
    std::string_view current = text.substr(from, end - from);
    if (!current.empty() && current.back() == '\n') current.remove_suffix(1);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    if (current == line) return from;
    from = end;
  }
  return std::string_view::npos;
}

}  // namespace

bool plainHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  // Running to i == size treats the end of the name as a final dot, so the last label is checked
  // like the others.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      // An empty label rejects a leading dot, "..", and a trailing dot: in "a.test." the closing
      // step at the end finds label == 0.
      if (label == 0 || label > 63) return false;
      // name[i - label] is the label's first character and name[i - 1] its last. label is at least
      // 1 here, so neither index underflows.
      if (name[i - label] == '-' || name[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    char c = name[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

std::vector<std::string> knownHosts(const config::Config& cfg, const state::State& s) {
  std::vector<std::string> out;
  // `seen` only filters repeats; `out` keeps the order in which names were first added.
  std::set<std::string> seen;
  auto add = [&](const std::string& host) {
    if (plainHostName(host) && seen.insert(host).second) out.push_back(host);
  };
  for (const char* service : {"traefik", "mail", "store", "sms"}) add(cfg.ServiceHost(service));
  for (const auto& [name, p] : s.projects) add(cfg.ProjectHost(name));
  // A fork's own recorded hostname wins. An empty one falls back to the project host built from
  // the fork's id.
  for (const auto& [id, f] : s.forks) add(f.hostname.empty() ? cfg.ProjectHost(id) : f.hostname);
  return out;
}

std::string hostsBlock(const std::vector<std::string>& hosts) {
  std::string out = std::string(kHostsBlockBegin) + "\n";
  for (const auto& h : hosts) out += "127.0.0.1 " + h + "\n";
  return out + kHostsBlockEnd + "\n";
}

Result<std::string> replaceHostsBlock(std::string_view current, std::string_view block) {
  size_t begin = findLine(current, kHostsBlockBegin, 0);
  if (begin == std::string_view::npos) {
    std::string out(current);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + std::string(block);
  }
  // The search for the end line starts on the line after the begin line.
  size_t end = findLine(current, kHostsBlockEnd, lineEnd(current, begin));
  if (end == std::string_view::npos) {
    return base::fail(std::string("the hosts file has the line \"") + kHostsBlockBegin +
                      "\" but no \"" + kHostsBlockEnd +
                      "\" after it; remove or complete the block by hand");
  }
  // The result is everything before the begin line, then the new block, then everything after the
  // end line. An end line without a newline leaves an empty tail.
  std::string out(current.substr(0, begin));
  out += block;
  out += current.substr(lineEnd(current, end));
  return out;
}

std::string hostsFilePath(const base::Getenv& env) {
  auto v = env("QV_HOSTS_FILE");
  // An empty QV_HOSTS_FILE counts as unset.
  return v && !v->empty() ? *v : std::string(kDefaultHostsFile);
}

std::string hostsBackupPath(const std::string& path) {
  return path + ".qv-backup";
}

Result<HostsWrite> writeHostsBlock(const std::string& path, std::string_view block) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the S_ISREG check below can
  // refuse it. O_NOFOLLOW turns a symbolic link at `path` into ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) {
    return base::fail("refusing to write " + path +
                      ": it is a symbolic link; qv writes only a regular file");
  }
  if (fd < 0) return base::fail(base::os_error("open", path, errno));
  base::ScopeExit closeFd([fd] { ::close(fd); });

  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::os_error("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::fail("refusing to write " + path + ": not a regular file");
  }
  if (static_cast<size_t>(st.st_size) > kMaxHostsFile) {
    return base::fail("refusing to write " + path + ": larger than 16 MiB");
  }
  std::string current;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::os_error("read", path, errno));
    if (n == 0) break;
    current.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading because the file can grow after the fstat.
    if (current.size() > kMaxHostsFile)
      return base::fail("refusing to write " + path + ": larger than 16 MiB");
  }

  auto next = replaceHostsBlock(current, block);
  if (!next) return base::wrap("updating " + path, std::move(next).error());
  // Identical content returns before any backup or temp file is made, so the file keeps its inode.
  if (*next == current) return HostsWrite{false, ""};

  // The backup is the file as it was, written whole before anything changes.
  std::string backup = hostsBackupPath(path);
  // The backup also goes through a temp file and a rename, so an older backup is replaced whole.
  // It gets the hosts file's owner and mode.
  auto savedTemp = writeSibling(backup, ".tmp", current, st);
  if (!savedTemp) return base::wrap("keeping a backup", std::move(savedTemp).error());
  if (std::rename(savedTemp->c_str(), backup.c_str()) != 0) {
    int err = errno;
    ::unlink(savedTemp->c_str());
    return base::fail(needsRoot("rename", *savedTemp + " " + backup, err).wrap("keeping a backup"));
  }

  // The temp file sits in the same directory, so the rename stays within one filesystem.
  auto temp = writeSibling(path, ".qv-tmp", *next, st);
  if (!temp) return base::fail(std::move(temp).error());
  if (std::rename(temp->c_str(), path.c_str()) == 0) {
    syncDirectory(path);
    return HostsWrite{true, backup};
  }
  int err = errno;
  ::unlink(temp->c_str());
  // Only EBUSY leads to the in-place path. Any other rename error fails, with the temp file
  // already removed.
  if (err != EBUSY) return base::fail(needsRoot("rename", *temp + " " + path, err));
  // A mount point: the backup above is whole, so an interrupted rewrite can be undone from it.
  int out = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (out < 0) return base::fail(needsRoot("open", path, errno));
  base::ScopeExit closeOut([out] { ::close(out); });
  struct stat now {};
  // The device and inode must match the file read at the start. Otherwise the new text, built from
  // the old file's content, would overwrite a different file.
  if (::fstat(out, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return base::fail("refusing to write " + path + ": it was replaced while qv read it");
  }
  // The error names the backup because a failed rewrite can leave the file partly written.
  if (auto w = rewriteInPlace(out, *next, path); !w) {
    return base::wrap("rewriting in place (the old file is in " + backup + ")",
                      std::move(w).error());
  }
  return HostsWrite{true, backup};
}

}  // namespace qv::project
