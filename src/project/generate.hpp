#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "project/declaration.hpp"
#include "state/state.hpp"

#include <string>
#include <string_view>
#include <vector>

// The generated project files: the central env file and Compose override of a project, the
// checkout's qv.yml and its .gitignore entries. The builders only make text; the caller writes
// it (env 0600, compose.qv.yml and qv.yml 0644).
namespace qv::project {

// The central env file of a project. Reads state.json under its lock when a resource is used
// (and releases it before returning). Errors: "database <quoted> was not recorded", "bucket
// <quoted> was not recorded", and the state's own read errors wrapped as "reading state: <cause>".
// REDIS_URL carries the cache password of the stack's settings (config::stackSetting), whose errors
// it returns.
Result<std::string> initEnv(const base::Getenv& env, const std::string& project,
                            const std::string& rootDomain, bool postgres, bool s3);
// The same text from records the caller has already read (null: the resource is not used);
// REDIS_URL carries the cache's password when there is one.
std::string initEnvFromRecords(const std::string& project, const std::string& rootDomain,
                               const state::Database* database, const state::Bucket* bucket,
                               std::string_view cachePassword = {});

// The central compose.qv.yml: every service of compose.yml gets the env file (an absolute path)
// and the network qv; routed services get their Traefik labels. When two routes name the same
// service, the later one is used.
std::string initComposeQV(const std::string& project, const std::string& rootDomain,
                          const std::string& envFile,
                          const std::map<std::string, initService>& services,
                          const std::vector<initRoute>& routes);

// The checkout's qv.yml. Routes are listed in their order, one `services` entry each.
std::string initQVYAML(const std::string& project, const std::string& rootDomain, bool postgres,
                       bool s3, const std::vector<initRoute>& routes);

// Appends the missing entries compose.local.yml, compose.qv.yml and .env.qv (under a
// "# Quorvane" marker) to the .gitignore at `path`, creating it with mode 0644 (an existing file
// keeps its mode) and replacing it whole. A missing file counts as empty; a link, anything but a
// regular file and a file over 1 MiB are refused; read and write errors are returned unchanged.
Result<> addQuorvaneGitignore(const std::string& path);

// A scalar as written into the generated YAML: as it stands when YAML reads it back as the same
// string, also inside a flow list ([a, b]), else in double quotes with escapes.
std::string yamlScalar(std::string_view value);
// A double-quoted YAML string with `"`, `\` and control characters escaped.
std::string yamlQuoted(std::string_view value);

}  // namespace qv::project
