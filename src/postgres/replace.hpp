#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "postgres/anonymize.hpp"
#include "postgres/operation.hpp"

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Whole-database copies made by pg_dump and pg_restore inside the database container.
namespace qv::postgres {

using base::Result;

// Copies the source database of the shared server into the existing target database, each side
// read or written by its own login role (the role named like the database), never by the
// administrator. Every copied object ends up owned by the target's role, so that role can use
// the copy. No rollback: on failure the target holds what was restored.
Result<> CloneDatabase(const base::Getenv& env, std::stop_token stop, const std::string& source,
                       const std::string& target);

// Replaces the target database (whose role must be named like it) with a snapshot of the
// database at sourceURL, then anonymises the e-mail columns. On a failure after the target was
// touched its former contents are restored; when that fails too, the target's snapshot is saved
// to housekeeping.backupDir (or, failing that, kept in the container) and the error says where
// and how to restore it. The files live in an OperationDir, which `housekeeping` also governs.
// An interrupt ends the running tool in the container before the rollback starts. Returns the
// number of anonymised values. The administrator, who only drops and creates the empty database, is
// the one that `env` names (adminSettings); everything that reads or writes the contents runs as
// targetUser (with targetPassword where it connects over the network).
Result<std::int64_t> ReplaceDatabaseFromURL(
    std::stop_token stop, const base::Getenv& env, const std::string& sourceURL,
    const std::string& targetDatabase, const std::string& targetUser,
    const std::string& targetPassword, const std::vector<EmailColumn>& emailColumns,
    const std::vector<std::string>& preservedDomains, const Housekeeping& housekeeping = {});

// What a failed rollback says about the target's snapshot: where it is in the database
// container, or where it was saved on the host, and the command that recreates `database` from
// it as its own role.
std::string keptSnapshotNote(const std::string& container, const std::string& snapshot,
                             const std::string& database);
std::string savedSnapshotNote(const std::string& container, const std::string& saved,
                              const std::string& database);

// Refuses what a source URL must not carry, with messages that repeat no part of it: control
// characters in any part ("control characters are not allowed"), a host that is a socket
// directory or a list of hosts ("host must be one host name or IP address"), and any query
// parameter but sslmode, connect_timeout (a number), application_name and password, which
// moves into the password file ("query parameter <quoted> is not allowed — only sslmode,
// connect_timeout and application_name are allowed" for a connection keyword, "unknown query
// parameter — ..." for anything else).
Result<> checkSourceURL(std::string_view url);

// The connection text for pg_dump and the password-file line for the source URL, which must
// pass checkSourceURL (its errors are returned unchanged). A URL without a
// password comes back unchanged with an empty line; otherwise the password moves into the file
// named by passfile. Errors: "invalid PostgreSQL URL", "a username is required when a password
// is supplied".
struct SourceConnection {
  std::string connection;
  std::string credentials;
};
Result<SourceConnection> sourceDumpConnection(const std::string& sourceURL,
                                              const std::string& credentialFile);

// 16 lower-case hex digits from 8 secure random bytes.
Result<std::string> randomSnapshotSuffix();

// sh -ec 'umask 077; exec pg_dump "$@"' pg_dump --format=custom <args...>
std::vector<std::string> dumpCommand(const std::vector<std::string>& args);

}  // namespace qv::postgres
