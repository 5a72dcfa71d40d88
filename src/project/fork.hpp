#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "state/state.hpp"

#include <string>
#include <string_view>
#include <vector>

// Forks: the naming of a worktree's isolated environment and its generated files, derived
// from the project's own env file and Compose override.
namespace qv::project {

using base::Result;

// The normalised fork id: the lower-cased id with every run of other characters than a-z and
// 0-9 made one "-", trimmed of "-", cut to 48 characters (and trimmed again), then "-" and the
// first six hex digits of the SHA-256 of the id exactly as given. Error: "fork id must contain
// letters or numbers".
Result<std::string> forkID(std::string_view id);

// The fork's database and role name: the fork id with "_" for "-", at most 63 bytes.
std::string postgresName(std::string_view forkID);

// The fork's env file from the project's: the DATABASE_URL=, APP_URL= and SMTP_FROM= lines are
// replaced whole; every other line, and the text's ending, stay as they were.
std::string forkEnvText(std::string_view projectEnv, const std::string& database,
                        const std::string& password, const std::string& host);

// The fork's Compose override from the project's generated compose.qv.yml. Only what names
// the project changes: the env_file entry that is the project's central env file becomes the
// fork's, router and service names in the Traefik labels that the project's name begins
// ("<project>-...") take the fork id instead, and so does the project host in the rules. Any
// other text (service names, images, other paths) is left alone, even where it contains the
// project name.
std::string forkComposeOverride(std::string_view projectCompose, const std::string& project,
                                const std::string& forkID, const std::string& projectEnvFile,
                                const std::string& forkEnvFile);

// Fails unless every service of the fork's Compose override reads the fork's env file and
// nothing else. An entry the override kept because it was not written exactly as the project's
// central env file (`~/...`, a relative .env.qv of an old layout) would hand the fork the
// project's DATABASE_URL. The message names the service, the entry and the project's file.
Result<> checkForkEnvFiles(std::string_view forkCompose, const std::string& projectCompose,
                           const std::string& projectEnvFile, const std::string& forkEnvFile);

// Writes the fork's "env" (0600) and "compose.qv.yml" (0644) into configDir (created with its
// parents, 0755) from the project's central files, each replaced whole; nothing is written when
// checkForkEnvFiles refuses the override. Errors: path errors unchanged, "reading source project
// env: <cause>", "reading source project compose config: <cause>", the check's, write errors.
Result<> writeForkConfig(const base::Getenv& env, const std::string& project,
                         const std::string& forkID, const std::string& database,
                         const std::string& password, const std::string& configDir,
                         const config::Config& cfg);

// True when the fork's worktree is gone: nothing at its path, or something there that is no
// directory. A path that cannot be examined (no permission) counts as present, so that nothing is
// removed on a guess.
bool worktreeGone(const state::Fork& fork);
// The forks whose worktree is gone, by id.
std::vector<state::Fork> goneForks(const state::State& st);
// The ids of the forks recorded for the worktree `path` (the directory that holds qv.yml, as
// create records it), sorted.
std::vector<std::string> forksOfWorktree(const state::State& st, const std::string& path);

// The database name a PostgreSQL URL names. Errors, which never repeat any part of the URL:
// "must be a valid URL", "scheme must be postgres or postgresql", "host is required", "database
// name is required", "database name is invalid".
Result<std::string> databaseNameFromURL(std::string_view url);
// Accepts exactly the URLs databaseNameFromURL accepts, with its messages.
Result<> validatePostgresURL(std::string_view url);

}  // namespace qv::project
