#pragma once

#include "base/error.hpp"
#include "base/interrupt.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace qv::docker {
class Client;
}

// The files of one operation in the database container (password files, dumps, the running
// tool's process id) live in a private directory of their own, which names the qv process that
// owns it. The directory goes when the operation ends; when qv was killed, or ended by a second
// interrupt, the next command that uses the container removes it, saving first the former
// contents of a database that was being replaced.
namespace qv::postgres {

using base::Result;

// What the clean-up of leftover directories may do besides removing them.
struct Housekeeping {
  // Where the former contents of a database that a killed qv was replacing are saved
  // (<database>-<time>.dump, mode 0600). Empty: they stay in the container, alone in their
  // directory, for a command that can save them.
  std::string backupDir;
  // Told, in a sentence for the user, what was saved and how to restore it. May be empty.
  std::function<void(const std::string&)> note;
};

// The owner line of this process: "qv <host> <pid> <start>", where <start> tells this process
// from a later one with the same id.
std::string thisProcessOwner();
// False only when `owner` names a process of this host that no longer runs (an owner of
// another host cannot be told, so it counts as running). A malformed line counts as gone.
bool ownerIsRunning(const std::string& owner);

// Removes every operation directory in the container whose owner no longer runs (and one with
// no owner file that is older than a minute): ends the tool it recorded, saves a former
// database as `housekeeping` says, removes the rest. It is housekeeping: failures are ignored.
void sweepOperationDirs(std::stop_token stop, docker::Client& client, const std::string& container,
                        const Housekeeping& housekeeping);

// Copies the former database's snapshot `snapshot` (in the container) to a new file
// <backupDir>/<database>-<yyyymmddThhmmssZ>.dump, mode 0600, created exclusively in a directory
// made 0700 if missing. Returns its path; a partial file is removed on failure.
Result<std::string> saveFormerDatabase(std::stop_token stop, docker::Client& client,
                                       const std::string& container, const std::string& snapshot,
                                       const std::string& database, const std::string& backupDir);

// The command that recreates `database` from a snapshot: as its own role, from `snapshot` in
// the container, or from a file of the host when `fromHost` is set.
std::string restoreCommand(const std::string& container, const std::string& database,
                           const std::string& snapshot, bool fromHost);

// A private directory for one operation: made by mktemp -d (mode 0700) in the container's /tmp
// after the leftovers of other operations are swept, with an owner file naming this process.
// Its files are created exclusively. The destructor removes the directory with all it holds,
// unless keepFormer() was called. While it exists, a second interrupt that ends qv at once
// still ends the tool that runs in it and removes it (keeping the former database's snapshot
// while a replacement is under way, and saying where), within the last words' limit.
class OperationDir {
 public:
  static Result<OperationDir> create(std::stop_token stop, docker::Client& client,
                                     const std::string& container,
                                     const Housekeeping& housekeeping);
  OperationDir(OperationDir&&) noexcept;
  OperationDir& operator=(OperationDir&&) = delete;
  ~OperationDir();

  const std::string& path() const;
  std::string file(std::string_view name) const { return path() + "/" + std::string(name); }
  // The file that the running tool's shell writes its process id into.
  std::string pidFile() const { return file("pid"); }
  // The target's snapshot, which holds the former database while a replacement is under way.
  std::string targetSnapshot() const { return file("target.dump"); }

  // From now until replaced(), `database` is being replaced and the target snapshot is the only
  // copy of its former contents: recorded in the directory, so that a killed qv leaves it for
  // the next command to save.
  Result<> replacing(std::stop_token stop, const std::string& database);
  // The target is whole again (replaced, or put back).
  void replaced();
  // Leaves the directory with only the target's snapshot in it when the object goes.
  void keepFormer();

 private:
  struct State;
  OperationDir(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::unique_ptr<base::LastWords> lastWords_;
};

}  // namespace qv::postgres
