#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "postgres/connection.hpp"

#include <stop_token>
#include <string>

// A whole-database copy made by the server itself: the target is created from the source as its
// template, a file-level copy at disk speed instead of a dump and a restore that rebuilds every
// index. PostgreSQL allows it only while nobody else is connected to the source.
namespace qv::postgres {

// How a file copy went. Not copied, `reason` says why in a few words ("the source database is in
// use", ...), the target exists empty and owned by its role again, and the caller copies by dump
// and restore instead.
struct FileCopyOutcome {
  bool copied = false;
  std::string reason;
};

// Replaces the (existing, empty) target database with a file-level copy of the source, then, in
// the copy only, hands every object that `sourceRole` owned to `targetRole` and removes every
// right of `sourceRole` there, so the copy is the target role's alone. Nothing of the source and
// no other database changes. No code from the copied database runs: a copy that holds event
// triggers, or a source role with rights on shared objects, is not copied this way. `admin` is
// an administrator connection to another database; `env` names the administrator (as
// adminSettings) for the connection to the copy. Errors are those of the server after the copy
// was made; the target may then hold the copy.
Result<FileCopyOutcome> CopyDatabaseFiles(std::stop_token stop, Connection& admin,
                                          const base::Getenv& env, const std::string& source,
                                          const std::string& sourceRole, const std::string& target,
                                          const std::string& targetRole);

// How CopyDatabase made the copy.
struct CopyReport {
  bool fileCopy = false;
  std::string reason;  // why it was not a file copy
};

// Copies the source into the existing, empty target: by file copy (CopyDatabaseFiles) when the
// server can make one, else by dump and restore (CloneDatabase). Either way every copied object
// belongs to the target's role. Errors are those of the path taken.
Result<CopyReport> CopyDatabase(std::stop_token stop, Connection& admin, const base::Getenv& env,
                                const std::string& source, const std::string& sourceRole,
                                const std::string& target, const std::string& targetRole);

// The line that says how the copy was made: "Copied database <quoted> by file copy." or "Copied
// database <quoted> by dump and restore: <reason>."
std::string copyNote(const std::string& source, const CopyReport& report);

}  // namespace qv::postgres
