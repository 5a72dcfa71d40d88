#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

// Replacing e-mail addresses in chosen columns of a freshly restored project database.
namespace qv::postgres {

using base::Result;

// A column to anonymise, by its catalog names exactly as stored (never case-folded).
struct EmailColumn {
  std::string Schema;
  std::string Table;
  std::string Column;
  bool operator==(const EmailColumn&) const = default;
};

// Parses --email-column values ("table.column" in schema public, or "schema.table.column"),
// dropping exact duplicates; fails at the first malformed or system-schema value.
Result<std::vector<EmailColumn>> parseEmailColumns(const std::vector<std::string>& values);

// Rewrites every whole-value e-mail address outside the preserved domains in the given columns
// of `database` to md5(value || salt) || '@example.test', in one transaction, after checking that
// each column exists, belongs to a table owned by `projectRole`, is a string, is no inheritance
// or partition parent and takes part in no foreign key. Returns the number of rewritten values.
// With no columns it returns 0 without connecting. Connects to the server that `env` names
// (adminAddress) as `projectRole` with `rolePassword`, never as the administrator: the tables'
// triggers and the functions they call come from a snapshot and run with the role's rights only.
Result<std::int64_t> AnonymizeEmailColumns(std::stop_token stop, const base::Getenv& env,
                                           const std::string& database,
                                           const std::string& projectRole,
                                           const std::string& rolePassword,
                                           const std::vector<EmailColumn>& columns,
                                           const std::vector<std::string>& preservedDomains);

// The preserved domains as compared: trimmed, lower case, one leading "@" removed, empties
// dropped.
std::vector<std::string> normalizePreservedDomains(const std::vector<std::string>& domains);

}  // namespace qv::postgres
