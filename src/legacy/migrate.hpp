#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "dockercompose/service.hpp"
#include "postgres/connection.hpp"

#include <stop_token>
#include <string>
#include <string_view>

// Conversion of a version-1 (Kelvo) runtime into the current home directory: the legacy
// server's administrator, its stack, the generated project files, the state's paths and the
// project declarations. The command runs these steps in order; none undoes an earlier one.
namespace qv::legacy {

using base::Result;

// The legacy administrator's password: QV_LEGACY_POSTGRES_PASSWORD, default "qozu", from the
// environment that `env` reads.
std::string legacyAdminPassword(const base::Getenv& env);
// User and database kelvo at the administrator address (QV_POSTGRES_ADDR, default
// localhost:5432), TLS off.
Result<postgres::ConnSettings> legacyAdminSettings(const base::Getenv& env);

// The rename that moves the runtime works only inside one file system. Fails when `legacyHome`
// and the directory that will hold `home` (its nearest existing ancestor) are on different
// ones: "cannot move runtime from %s to %s: ...". Stat errors: "checking file systems: <cause>".
Result<> checkOneFileSystem(const std::string& legacyHome, const std::string& home);

// Adds the qv administrator role (login, superuser, the administrator password) and its
// database in the running legacy server, leaving an existing role as it is. Both administrators'
// settings come from the environment that `env` reads.
// Errors: "connecting to the legacy Postgres administrator: <cause>",
// "creating qv Postgres administrator: <cause>", "checking qv administrator database: <cause>",
// "creating qv administrator database: <cause>".
Result<> prepareQuorvanePostgres(std::stop_token stop, const base::Getenv& env);

// Takes the legacy stack (project kelvo from compose.yml and compose.local.yml of the legacy
// home) down, keeping its volumes. Errors: "reading legacy compose file: <cause>",
// "loading legacy stack: <cause>", "stopping legacy stack: <cause>"; the engine's own unchanged.
Result<> stopLegacyStack(const base::Getenv& env, std::stop_token stop,
                         const std::string& legacyHome,
                         const std::vector<dockercompose::Option>& options = {});

// One left-to-right pass over the text: the legacy home's path becomes the home's path,
// compose.kelvo.yml compose.qv.yml, .kelvo. (the host's label) .qv. and KELVO_ QV_. At each
// position the first of these (in this order) that starts there wins; replaced text is not
// scanned again. Any other "kelvo" is part of a name of the user's and stays: a project
// kelvo-site keeps its name in its database URL, router names and paths.
std::string rewriteLegacyText(std::string_view text, std::string_view legacyHome,
                              std::string_view home);
// The legacy network in a generated Compose file becomes qv: "kelvo" as an item or a key under a
// `networks:` key (block or flow style), as the `name:` of a network declared there, and as the
// value of the label traefik.docker.network. Nothing else changes, a service named kelvo
// included.
std::string rewriteLegacyNetwork(std::string_view text);

// Rewrites every regular file below projects/ of the home, each replaced whole: its text by
// rewriteLegacyText (and rewriteLegacyNetwork for .yml and .yaml files), its name with the first
// compose.kelvo.yml turned into compose.qv.yml (the old file is removed). The first error ends
// the walk.
Result<> migrateGeneratedProjectConfig(const std::string& legacyHome, const std::string& home);

// Moves the config_dir of every project and fork record from the legacy home to the home,
// converts the declaration in each record's checkout, and writes the state. Errors of reading
// and writing the state come back unchanged.
Result<> migrateStatePaths(const std::string& legacyHome, const std::string& home);

// Turns kelvo.yml of the checkout into qv.yml (.kelvo. hosts become .qv.), best effort: an
// empty path, a checkout without kelvo.yml or with both files, and any failure leave the
// checkout as it was. Returns whether the checkout was converted.
bool migrateProjectDeclaration(const std::string& checkout);

}  // namespace qv::legacy
