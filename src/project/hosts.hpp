#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

#include <string>
#include <string_view>
#include <vector>

// The host names qv serves and the block of hosts-file lines that points them at this machine.
namespace qv::project {

using base::Result;

inline constexpr const char* kHostsBlockBegin = "# >>> qv hosts >>>";
inline constexpr const char* kHostsBlockEnd = "# <<< qv hosts <<<";
inline constexpr const char* kDefaultHostsFile = "/etc/hosts";

// Every host name qv routes: the stack's four service hosts, each recorded project's host and
// each recorded fork's host, in that order, without repeats. A recorded name that is no plain
// DNS name (letters, digits, '-' and '.') is left out, so nothing but host names reaches the
// hosts file.
std::vector<std::string> knownHosts(const config::Config& cfg, const state::State& s);

// True for a name made of DNS labels of letters, digits and '-'.
bool plainHostName(std::string_view name);

// The marked block: the begin line, one "127.0.0.1 <host>" line per host, the end line, each
// ending in a newline.
std::string hostsBlock(const std::vector<std::string>& hosts);

// `current` with its qv block replaced by `block`, or with `block` appended when there is none.
// Everything outside the block stays byte for byte. Fails when a begin line has no end line after
// it ("the hosts file has the line ... but no ...").
Result<std::string> replaceHostsBlock(std::string_view current, std::string_view block);

// QV_HOSTS_FILE when set, else /etc/hosts.
std::string hostsFilePath(const base::Getenv& env);

// The copy of the hosts file that a write keeps: the path with ".qv-backup" added.
std::string hostsBackupPath(const std::string& path);

struct HostsWrite {
  bool changed = false;
  std::string backup;  // empty when nothing was written
};

// Puts `block` into the hosts file at `path`. A symbolic link or anything but a regular file is
// refused. When the content changes, the old file is first copied to hostsBackupPath(path), then
// the new content goes to a temporary file beside it that is renamed over the path, keeping the
// file's owner and mode. Where the path is a mount point (a container's hosts file, a bind mount)
// the rename fails with EBUSY, and the file is then rewritten in place. Unchanged content writes
// nothing. Errors name the file; a permission failure has Errc::other and says root is needed.
Result<HostsWrite> writeHostsBlock(const std::string& path, std::string_view block);

}  // namespace qv::project
