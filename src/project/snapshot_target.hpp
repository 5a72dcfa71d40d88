#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "project/resolve.hpp"
#include "state/state.hpp"

#include <functional>
#include <map>
#include <string>

// Which database `qv db snapshot` replaces: the one of the project or fork that holds the
// working directory.
namespace qv::project {

struct SnapshotTarget {
  state::Database record;
  std::string forkID;  // empty for the project's own database
};

// Reads an env file's variables (readEnvFile in production).
using EnvFileReader =
    std::function<Result<std::map<std::string, std::string>>(const std::string& path)>;

// The target among the state's records, once the state, the env file and its DATABASE_URL all
// agree on it. `dir` is the working directory (may be empty); `projectEnvFile` names the
// project's central env file, asked only when no fork holds the checkout. Errors: "project <quoted>
// does not declare resources.postgres: true in qv.yml", "multiple Quorvane forks match this path
// (<quoted> and <quoted>) — remove the stale fork before snapshotting", "current project database
// <quoted> is not tracked by Quorvane", "current project database <quoted> uses unsupported user
// <quoted>", "DATABASE_URL is not configured for this project", "invalid DATABASE_URL for current
// project: <cause>", "current project DATABASE_URL points to <quoted>, but Quorvane state expects
// <quoted> — refusing to replace either database", and the reader's.
Result<SnapshotTarget> snapshotTarget(const projectIdentity& identity, const state::State& st,
                                      const std::string& dir,
                                      const std::function<Result<std::string>()>& projectEnvFile,
                                      const EnvFileReader& readEnv);

// snapshotTarget for the working directory, its project and the home's state, read under the
// state lock (held only in here). Errors: resolveProjectIdentity's, the state's, the paths', and
// snapshotTarget's.
Result<SnapshotTarget> currentProjectDatabase(const base::Getenv& env);

}  // namespace qv::project
