/*
 * Gives each database operation a private scratch directory inside the database container and ends
 * it again, all through shell scripts run with docker exec. OperationDir::create first sweeps the
 * directories left by qv processes that are no longer running, then makes a new one whose owner
 * file names this process by host, id and start time. Callers record a database they are replacing
 * with replacing() and clear it with replaced(). The State, shared with the last-words callback,
 * decides whether the end script removes the directory whole or keeps the former database's
 * snapshot. Orphaned snapshots are copied to the host backup directory by a later sweep.
 */
#include "postgres/operation.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "docker/client.hpp"
#include "docker/exec.hpp"
#include "postgres/container.hpp"
#include "postgres/url.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace qv::postgres {
namespace {

// Only its length is used: create() checks that the printed path is exactly as long as this
// pattern, since mktemp fills all ten X's.
constexpr const char* kDirPattern = "/tmp/qv-op.XXXXXXXXXX";

// Makes the directory and its owner file in one go; prints the directory's path.
constexpr const char* kCreateScript =
    "umask 077; d=$(mktemp -d /tmp/qv-op.XXXXXXXXXX); printf '%s\\n' \"$1\" > \"$d/owner\"; "
    "printf '%s' \"$d\"";

// Ends the tool whose shell wrote its id into $1/pid, if that process is still the one that
// works in $1 (an id is reused once its process has gone), then removes $1 whole ($2 = 0) or
// all of it but the former database's snapshot and the files that say whose it is ($2 = 1).
constexpr const char* kEndScript =
    "d=$1; if p=$(cat \"$d/pid\" 2>/dev/null) && [ -n \"$p\" ] && "
    "tr '\\000' ' ' < \"/proc/$p/cmdline\" 2>/dev/null | grep -qF -- \"$d\"; then "
    "kill -KILL \"$p\" 2>/dev/null || true; fi; "
    "if [ \"$2\" = 1 ]; then find \"$d\" -mindepth 1 -maxdepth 1 ! -name target.dump "
    "! -name replacing ! -name owner -exec rm -rf -- {} +; else rm -rf -- \"$d\"; fi";

// One line per operation directory: path, owner line, whether it holds a target snapshot,
// whether it is older than a minute, and the hex of the database being replaced (if any).
constexpr const char* kListScript =
    "for d in /tmp/qv-op.*; do [ -d \"$d\" ] || continue; "
    "o=$(head -n 1 \"$d/owner\" 2>/dev/null || true); "
    "t=0; [ -f \"$d/target.dump\" ] && t=1; "
    "a=0; [ -n \"$(find \"$d\" -maxdepth 0 -mmin +1)\" ] && a=1; "
    "r=$(od -An -tx1 \"$d/replacing\" 2>/dev/null | tr -d ' \\n' || true); "
    "printf '%s\\t%s\\t%s\\t%s\\t%s\\n' \"$d\" \"$o\" \"$t\" \"$a\" \"$r\"; done";

// Recreates a database from its snapshot as its own role: the name and its connection string
// are $1 and $2, the snapshot the file $3 or standard input.
constexpr const char* kRestorePrologue =
    "dropdb --username=qv --maintenance-db=qv --if-exists --force -- \"$1\"; "
    "createdb --username=qv --maintenance-db=qv --owner=\"$1\" -- \"$1\"; "
    "exec pg_restore --exit-on-error --no-owner --no-privileges --username=\"$1\" "
    "--dbname=\"$2\"";

// One word for a POSIX shell: single-quoted, each single quote written as '\''.
std::string shellWord(std::string_view s) {
  // For example, it's becomes 'it'\''s', and the empty string becomes ''.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string thisHost() {
  char name[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // gethostname truncates it.
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  std::string host(name);
  for (auto& c : host) {
    // Whitespace would split the owner line into more than the four words that ownerIsRunning
    // reads.
    if (c == ' ' || c == '\t' || c == '\n') c = '_';
  }
  return host.empty() ? "unknown" : host;
}

// When the process started, in a form that differs between two processes that had the same id;
// nothing when it cannot be told (or the process is gone).
std::optional<std::string> processStart(pid_t pid) {
#ifdef __APPLE__
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const auto& t = info.kp_proc.p_starttime;
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_usec);
#else
  // The start time counts clock ticks since boot, so the first eight characters of the boot id are
  // put in front to tell processes of different boots apart.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (comm) state ..." with the start time the 22nd field; comm may hold anything.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Parsing resumes after ") ", at field 3 (the state), which is why the loop counts i from 3.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) {
      std::ifstream boot("/proc/sys/kernel/random/boot_id");
      std::string id;
      std::getline(boot, id);
      return id.substr(0, 8) + "." + field;
    }
  }
  return std::nullopt;
#endif
}

// The trailing "sh" becomes $0, so the scripts see args as $1, $2 and so on.
docker::ExecConfig shell(const char* script, std::vector<std::string> args) {
  docker::ExecConfig cfg;
  cfg.cmd = {"sh", "-c", script, "sh"};
  cfg.cmd.insert(cfg.cmd.end(), args.begin(), args.end());
  return cfg;
}

std::optional<std::string> fromHex(std::string_view hex) {
  // Only lowercase digits are accepted, as od prints them; an odd length or any other character
  // yields nothing, and an empty input yields the empty string.
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  // A compact UTC stamp, year down to seconds, ending in Z; it keeps successive backups of one
  // database apart and in order.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A database name as part of a file name: letters, digits, ".", "_" and "-" kept.
std::string fileSafe(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    bool keep = std::isalnum(c) || c == '.' || c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  // For example "my db" gives "my_db", ".x" gives "_.x" (no hidden file) and "" gives "_".
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

}  // namespace

std::string thisProcessOwner() {
  pid_t pid = ::getpid();
  // The result looks like "qv host1 4242 <start>", with "unknown" as the start when processStart
  // cannot tell it.
  return "qv " + thisHost() + " " + std::to_string(pid) + " " +
         processStart(pid).value_or("unknown");
}

bool ownerIsRunning(const std::string& owner) {
  std::istringstream in(owner);
  std::string tag, host, start;
  long pid = 0;
  // A malformed line or a non-positive id counts as not running, so its directory is treated as
  // orphaned.
  if (!(in >> tag >> host >> pid >> start) || tag != "qv" || pid <= 0) return false;
  // A process on another host cannot be checked from here, so it is assumed to be alive.
  if (host != thisHost()) return true;
  // Only ESRCH proves the process is gone; EPERM means it exists, so the start time decides.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  auto now = processStart(static_cast<pid_t>(pid));
  // A recorded "unknown" start can only be matched by an id that is still alive and whose start
  // again cannot be read.
  if (!now) return start == "unknown";
  return *now == start;
}

std::string restoreCommand(const std::string& container, const std::string& database,
                           const std::string& snapshot, bool fromHost) {
  // "sh" is $0 of the script, so the database name is $1 and its connection string $2, as
  // kRestorePrologue expects.
  const std::string args =
      " sh " + shellWord(database) + " " + shellWord(databaseConninfo(database));
  // The snapshot is a host file here: it is fed to pg_restore through the exec's standard input,
  // which is why -i is needed.
  if (fromHost) {
    return "docker exec -i " + container.substr(0, 12) + " sh -ec " + shellWord(kRestorePrologue) +
           args + " < " + shellWord(snapshot);
  }
  // The snapshot lies inside the container and reaches pg_restore as its file argument $3.
  return "docker exec " + container.substr(0, 12) + " sh -ec " +
         shellWord(std::string(kRestorePrologue) + " \"$3\"") + args + " " + shellWord(snapshot);
}

Result<std::string> saveFormerDatabase(std::stop_token stop, docker::Client& client,
                                       const std::string& container, const std::string& snapshot,
                                       const std::string& database, const std::string& backupDir) {
  if (auto r = base::make_dirs(backupDir, 0700); !r) {
    return base::wrap("creating backup directory", std::move(r).error());
  }
  const std::string stem = base::join_path(backupDir, fileSafe(database) + "-" + utcStamp());
  std::string path;
  int fd = -1;
  // Tries the plain stem first, then -2 through -99. O_EXCL never overwrites an existing backup;
  // any error other than EEXIST stops at once.
  for (int n = 1; fd < 0 && n < 100; ++n) {
    path = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".dump";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::fail(base::os_error("open", path, errno));
  }
  if (fd < 0) return base::fail("no free backup file name for " + stem);

  bool writeFailed = false;
  std::string err;
  docker::ExecOptions options;
  // Standard output goes straight into the file, with partial writes resumed and EINTR retried;
  // after the first failed write, later chunks are dropped and writeFailed reports it.
  options.sinks = docker::OutputSinks{[&](std::string_view s) {
                                        while (!s.empty() && !writeFailed) {
                                          auto n = ::write(fd, s.data(), s.size());
                                          if (n < 0 && errno == EINTR) continue;
                                          if (n <= 0) {
                                            writeFailed = true;
                                            break;
                                          }
                                          s.remove_prefix(static_cast<size_t>(n));
                                        }
                                      },
                                      [&](std::string_view s) { err.append(s); }};
  docker::ExecConfig cfg;
  cfg.cmd = {"cat", "--", snapshot};
  auto run = docker::runExec(client, container, cfg, options, stop);
  // The dump is synced before it is reported as saved, and a failed fsync counts like a failed
  // write.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Any failure removes the partial file, so the backup directory never holds a truncated dump.
  if (!run || run->exit_code != 0 || writeFailed || !synced) {
    ::unlink(path.c_str());
    if (!run) return base::wrap("copying the former database", std::move(run).error());
    if (run->exit_code != 0) {
      return base::fail("copying the former database: " + base::trimSpace(err));
    }
    return base::fail("writing " + path + ": no space left or write error");
  }
  return path;
}

void sweepOperationDirs(std::stop_token stop, docker::Client& client, const std::string& container,
                        const Housekeeping& housekeeping) {
  // A failed listing skips the sweep silently, so create() still goes ahead.
  auto list = docker::runExec(client, container, shell(kListScript, {}), std::nullopt, stop);
  if (!list || list->exit_code != 0) return;
  std::istringstream lines(list->out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      f.push_back(line.substr(start, tab - start));
    }
    f.push_back(line.substr(start));
    // Lines that do not split into exactly five fields, or whose path is not under /tmp/qv-op.,
    // are skipped and never passed to the end script.
    if (f.size() != 5 || f[0].rfind("/tmp/qv-op.", 0) != 0) continue;
    const std::string& dir = f[0];
    // Without an owner line, the directory may still be in the middle of creation, so it counts as
    // orphaned only once it is over a minute old.
    const bool orphan = f[1].empty() ? f[3] == "1" : !ownerIsRunning(f[1]);
    if (!orphan) continue;
    auto database = fromHex(f[4]);
    // A snapshot counts as a former database only when the replacing file also names a non-empty
    // database.
    const bool former = f[2] == "1" && database && !database->empty();
    bool keep = false;
    if (former && !housekeeping.backupDir.empty()) {
      auto saved = saveFormerDatabase(stop, client, container, dir + "/target.dump", *database,
                                      housekeeping.backupDir);
      if (saved && housekeeping.note) {
        housekeeping.note(
            "a qv that was ended while it replaced database " + base::quote(*database) +
            " left its former contents; saved them to " + *saved +
            "; restore them with: " + restoreCommand(container, *database, *saved, true));
      }
      // When the save fails, the snapshot stays in the container so a later sweep can try again.
      keep = !saved;
    } else if (former) {
      // With no backup directory configured, the snapshot is never removed by a sweep.
      keep = true;
    }
    (void)docker::runExec(client, container, shell(kEndScript, {dir, keep ? "1" : "0"}),
                          std::nullopt, stop);
  }
}

// client does not own its object and is used only by the destructor and the members on the owner's
// thread.
struct OperationDir::State {
  docker::Client* client = nullptr;
  docker::Endpoint endpoint;  // for the last words' client of their own
  std::string container;
  std::string path;
  std::string backupDir;
  std::mutex m;
  std::string replacing;  // guarded by m
  bool keep = false;
};

OperationDir::OperationDir(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::shared_ptr<State> s = state_;
  // The callback holds its own shared_ptr, so State outlives the OperationDir if the callback runs
  // later. A non-empty replacing keeps the snapshot and reports where it lies on standard error.
  lastWords_ = std::make_unique<base::LastWords>([s](std::stop_token limit) {
    std::string database;
    {
      std::lock_guard lock(s->m);
      database = s->replacing;
    }
    // A client of its own: the main thread may be using the operation's at this moment.
    docker::Client client(s->endpoint);
    (void)docker::runExec(client, s->container,
                          shell(kEndScript, {s->path, database.empty() ? "0" : "1"}), std::nullopt,
                          limit);
    // No database was being replaced, so the directory is removed whole and there is nothing to
    // report.
    if (database.empty()) return;
    std::string msg = "qv: database " + base::quote(database) +
                      " was being replaced; its former contents are kept in the database "
                      "container at " +
                      s->path + "/target.dump";
    if (!s->backupDir.empty()) {
      msg += ", and the next qv sql or qv db snapshot saves them to " + s->backupDir;
    }
    msg += "\n";
    // Writes straight to descriptor 2 rather than through a stream.
    [[maybe_unused]] auto n = ::write(2, msg.data(), msg.size());
  });
}

OperationDir::OperationDir(OperationDir&& other) noexcept
    : state_(std::move(other.state_)), lastWords_(std::move(other.lastWords_)) {}

// A moved-from OperationDir has no state and does nothing.
OperationDir::~OperationDir() {
  if (!state_) return;
  // lastWords_ is dropped first; from here on, this destructor's own exec ends the directory.
  lastWords_.reset();
  bool keep;
  {
    std::lock_guard lock(state_->m);
    keep = state_->keep;
  }
  (void)docker::runExec(*state_->client, state_->container,
                        shell(kEndScript, {state_->path, keep ? "1" : "0"}), std::nullopt);
}

Result<OperationDir> OperationDir::create(std::stop_token stop, docker::Client& client,
                                          const std::string& container,
                                          const Housekeeping& housekeeping) {
  // Sweeping first means the directories of ended runs are cleaned, or their snapshots saved,
  // before a new one is added.
  sweepOperationDirs(stop, client, container, housekeeping);
  auto made = docker::runExec(client, container, shell(kCreateScript, {thisProcessOwner()}),
                              std::nullopt, stop);
  if (!made) return base::wrap("creating operation directory", std::move(made).error());
  std::string path = base::trimSpace(made->out);
  // Any output that is not exactly one fresh /tmp/qv-op. path is rejected, so the end script is
  // only ever pointed at such a directory.
  if (made->exit_code != 0 || path.rfind("/tmp/qv-op.", 0) != 0 ||
      path.size() != std::string_view(kDirPattern).size()) {
    return base::fail("creating operation directory: " + base::trimSpace(made->err));
  }
  auto state = std::make_shared<State>();
  state->client = &client;
  state->endpoint = client.endpoint();
  state->container = container;
  state->path = path;
  state->backupDir = housekeeping.backupDir;
  return OperationDir(std::move(state));
}

const std::string& OperationDir::path() const {
  return state_->path;
}

Result<> OperationDir::replacing(std::stop_token stop, const std::string& database) {
  // With set -C the redirect refuses an existing file, so a second replacement recorded in the
  // same directory fails instead of overwriting the first.
  auto run = docker::runExec(
      *state_->client, state_->container,
      shell("set -C; printf '%s' \"$2\" > \"$1/replacing\"", {state_->path, database}),
      std::nullopt, stop);
  if (!run) return base::wrap("recording the replacement", std::move(run).error());
  if (run->exit_code != 0) {
    return base::fail("recording the replacement: " + base::trimSpace(run->err));
  }
  // Memory is updated only after the file is written, so the last words never report a snapshot
  // that a sweep could not find.
  std::lock_guard lock(state_->m);
  state_->replacing = database;
  return {};
}

void OperationDir::replaced() {
  std::lock_guard lock(state_->m);
  state_->replacing.clear();
}

// Makes the destructor keep the snapshot and its owner files instead of removing the directory
// whole.
void OperationDir::keepFormer() {
  std::lock_guard lock(state_->m);
  state_->keep = true;
}

}  // namespace qv::postgres
