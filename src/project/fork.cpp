/*
 * Derives a fork of a project: a fork id from free text, its Postgres database name, and its env
 * and compose.qv.yml texts made by rewriting the project's central files line by line.
 * writeForkConfig reads both project files and builds the fork's compose text with
 * forkComposeOverride. It checks with checkForkEnvFiles that each service reads only the fork's
 * env file, then writes the env file and the compose file, in that order. The remaining helpers
 * take the database name from a Postgres URL and find forks whose worktree is gone or that share a
 * worktree path.
 */
#include "project/fork.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "paths/paths.hpp"
#include "postgres/url.hpp"
#include "project/generate.hpp"

#include <yaml-cpp/yaml.h>

#include <errno.h>
#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <vector>

namespace qv::project {
namespace {

// Strips leading and trailing '-' only; a string of dashes alone gives "".
std::string trimDashes(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

// A final piece is always added, so "a\n" gives {"a", ""} and rejoining keeps the trailing
// newline. The views point into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The string a YAML scalar stands for, when it is one.
std::optional<std::string> scalarValue(std::string_view text) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    if (!node.IsScalar()) return std::nullopt;
    return node.as<std::string>();
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// A router or service name of the project ("<project>-<service>[-<n>]") with the fork id in
// place of the project name; other names unchanged.
std::string renameOwned(const std::string& name, const std::string& project,
                        const std::string& fork) {
  if (startsWith(name, project + "-")) return fork + name.substr(project.size());
  return name;
}

// One Traefik label with the project's router names, service names and host renamed.
std::string forkLabel(const std::string& label, const std::string& project, const std::string& fork,
                      const std::string& projectHostPrefix, const std::string& forkHostPrefix) {
  // A label without '=' is returned unchanged.
  auto eq = label.find('=');
  if (eq == std::string::npos) return label;
  std::string key = label.substr(0, eq);
  std::string value = label.substr(eq + 1);
  bool router = false;
  // For a router or service key, the name segment between the prefix and the next '.' is renamed;
  // a key with no further '.' keeps its name.
  for (const char* prefix : {"traefik.http.routers.", "traefik.http.services."}) {
    if (!startsWith(key, prefix)) continue;
    // router is true only for router keys, and only those get the service and rule rewrites below.
    router = startsWith(key, "traefik.http.routers.");
    size_t nameStart = std::string_view(prefix).size();
    size_t nameEnd = key.find('.', nameStart);
    if (nameEnd == std::string::npos) break;
    key = key.substr(0, nameStart) +
          renameOwned(key.substr(nameStart, nameEnd - nameStart), project, fork) +
          key.substr(nameEnd);
    break;
  }
  // The length checks keep compare inside the key. For example, routers.shop-web.service=shop-web
  // becomes routers.<fork>-web.service=<fork>-web, pointing the fork's router at the fork's
  // service.
  if (router && key.size() > 8 && key.compare(key.size() - 8, 8, ".service") == 0) {
    value = renameOwned(value, project, fork);
  }
  // In a rule every `<project>.qv. becomes `<fork>.qv. with the root after it kept, so
  // Host(`shop.qv.test`) becomes Host(`<fork>.qv.test`).
  if (router && key.size() > 5 && key.compare(key.size() - 5, 5, ".rule") == 0) {
    std::string out;
    size_t pos = 0;
    // Builds a new string instead of replacing in place, so a fork prefix that contains the
    // project prefix is not matched again.
    for (size_t hit; (hit = value.find(projectHostPrefix, pos)) != std::string::npos;) {
      out.append(value, pos, hit - pos);
      out += forkHostPrefix;
      pos = hit + projectHostPrefix.size();
    }
    out.append(value, pos);
    value = std::move(out);
  }
  return key + "=" + value;
}

}  // namespace

// Lower-cases letters, keeps a-z and 0-9, and turns each run of other characters into one '-', so
// "Feat/X" gives the slug "feat-x". The six hex digits come from the SHA-256 of the raw input, so
// inputs with the same slug still get different ids.
Result<std::string> forkID(std::string_view id) {
  std::string slug;
  bool run = false;
  for (char c : id) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      slug += l;
      run = false;
    } else if (!run) {
      slug += '-';
      run = true;
    }
  }
  slug = trimDashes(slug);
  // Input with no letter or digit, the empty string included, is refused.
  if (slug.empty()) return base::fail("fork id must contain letters or numbers");
  // Cut to 48 characters and trimmed again, since the cut may end on a '-'; the id is therefore at
  // most 55 characters.
  if (slug.size() > 48) slug = trimDashes(slug.substr(0, 48));
  return slug + "-" + base::sha256_hex(id).substr(0, 6);
}

// Dashes become underscores, so "feat-x-1a2b3c" gives "feat_x_1a2b3c". Names are cut at 63
// characters, the Postgres identifier limit.
std::string postgresName(std::string_view forkID) {
  std::string name(forkID);
  for (auto& c : name) {
    if (c == '-') c = '_';
  }
  if (name.size() > 63) name.resize(63);
  return name;
}

// Copies the project's env line by line and replaces each DATABASE_URL, APP_URL and SMTP_FROM line
// whole. Other lines, blank ones and the trailing newline included, are kept exactly.
std::string forkEnvText(std::string_view projectEnv, const std::string& database,
                        const std::string& password, const std::string& host) {
  std::string out;
  bool first = true;
  for (std::string_view line : splitLines(projectEnv)) {
    if (!first) out += '\n';
    first = false;
    if (startsWith(line, "DATABASE_URL=")) {
      // The fork's database name is also its user name, and the server is fixed as db on port
      // 5432.
      out += "DATABASE_URL=postgres://" + database + ":" + password + "@db:5432/" + database +
             "?sslmode=disable";
    } else if (startsWith(line, "APP_URL=")) {
      out += "APP_URL=https://" + host;
    } else if (startsWith(line, "SMTP_FROM=")) {
      out += "SMTP_FROM=hello@" + host;
    } else {
      out += line;
    }
  }
  return out;
}

std::string forkComposeOverride(std::string_view projectCompose, const std::string& project,
                                const std::string& forkID, const std::string& projectEnvFile,
                                const std::string& forkEnvFile) {
  // Hosts are "<name>.qv.<root domain>" between backticks in the rules.
  const std::string projectHostPrefix = "`" + project + ".qv.";
  const std::string forkHostPrefix = "`" + forkID + ".qv.";
  std::string out;
  bool first = true;
  // Lines are kept byte for byte except list items whose value is the project env path or a label
  // beginning with traefik., so other formatting survives.
  for (std::string_view line : splitLines(projectCompose)) {
    if (!first) out += '\n';
    first = false;
    // Only list items can name the env file or carry a label.
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos || !startsWith(line.substr(indent), "- ")) {
      out += line;
      continue;
    }
    // The item is everything after "- ", parsed as YAML so that a quoted path or label is read as
    // its string.
    std::string_view item = line.substr(indent + 2);
    auto value = scalarValue(item);
    if (!value) {
      out += line;
      continue;
    }
    // lead keeps the original indentation and "- ", so a replaced item stays in place in its list.
    std::string lead(line.substr(0, indent + 2));
    if (*value == projectEnvFile) {
      out += lead + yamlScalar(forkEnvFile);
    } else if (startsWith(*value, "traefik.")) {
      std::string label = forkLabel(*value, project, forkID, projectHostPrefix, forkHostPrefix);
      // A label that forkLabel leaves unchanged keeps its original line, quoting included.
      out += label == *value ? std::string(line) : lead + yamlQuoted(label);
    } else {
      out += line;
    }
  }
  return out;
}

// Parses the fork's compose text and refuses unless each service's env_file, single or list, names
// only the fork's env file. Errors name the project compose path the text was made from, and the
// first offending service ends the check.
Result<> checkForkEnvFiles(std::string_view forkCompose, const std::string& projectCompose,
                           const std::string& projectEnvFile, const std::string& forkEnvFile) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(forkCompose));
  } catch (const YAML::Exception& e) {
    return base::fail("parsing " + projectCompose + ": " + e.what());
  }
  // A document that is not a map, or that lacks a services map, is refused.
  YAML::Node services = doc.IsMap() ? doc["services"] : YAML::Node();
  if (!services || !services.IsMap()) return base::fail(projectCompose + " declares no services");
  for (const auto& kv : services) {
    // A service key that is not a scalar is shown as an empty name.
    const std::string service = kv.first.IsScalar() ? kv.first.Scalar() : "";
    auto refuse = [&](const std::string& what) {
      return base::fail("service " + base::quote(service) + " in " + projectCompose + " " + what +
                        ": the fork would not get its own settings. Every service there must "
                        "list the env file as " +
                        projectEnvFile + ", exactly as 'qv project init' writes it");
    };
    YAML::Node envFile = kv.second.IsMap() ? kv.second["env_file"] : YAML::Node();
    // A missing or null env_file would leave the service without the fork's settings, so it is
    // refused like a wrong path.
    if (!envFile || envFile.IsNull()) return refuse("names no env file");
    std::vector<YAML::Node> entries;
    // A single entry and a list are handled alike by collecting the entries first.
    if (envFile.IsSequence()) {
      for (const auto& e : envFile) entries.push_back(e);
    } else {
      entries.push_back(envFile);
    }
    for (const auto& e : entries) {
      // An entry is a path, or (Compose 2.24 on) a mapping with the path under `path`.
      YAML::Node path = e.IsMap() ? e["path"] : e;
      if (!path || !path.IsScalar()) return refuse("has an env_file entry that is not a path");
      // Any other path is refused, including the project's env path when forkComposeOverride could
      // not replace it.
      if (path.Scalar() != forkEnvFile)
        return refuse("reads env file " + base::quote(path.Scalar()));
    }
  }
  return {};
}

Result<> writeForkConfig(const base::Getenv& env, const std::string& project,
                         const std::string& forkID, const std::string& database,
                         const std::string& password, const std::string& configDir,
                         const config::Config& cfg) {
  auto envPath = paths::ProjectEnv(env, project);
  if (!envPath) return base::fail(std::move(envPath).error());
  auto envText = base::read_regular_file(*envPath);
  if (!envText) return base::wrap("reading source project env", std::move(envText).error());
  auto composePath = paths::ProjectCompose(env, project);
  if (!composePath) return base::fail(std::move(composePath).error());
  auto compose = base::read_regular_file(*composePath);
  if (!compose) {
    return base::wrap("reading source project compose config", std::move(compose).error());
  }

  // Both texts are made and checked before anything is written: a fork whose services would
  // still read the project's env file gets no files at all.
  const std::string host = cfg.ProjectHost(forkID);
  // The fork's env path is <configDir>/env, and the same path is written into the compose text.
  const std::string forkEnvFile = base::join_path(configDir, "env");
  const std::string forkCompose =
      forkComposeOverride(*compose, project, forkID, *envPath, forkEnvFile);
  if (auto ok = checkForkEnvFiles(forkCompose, *composePath, *envPath, forkEnvFile); !ok) {
    return ok;
  }
  // The directory is made only after the check passes.
  if (auto r = base::make_dirs(configDir, 0755); !r) return r;
  // The env file is written first with 0600, since it holds the database password; if that write
  // fails, the compose file is not written.
  if (auto r = base::write_file_atomic(forkEnvFile, forkEnvText(*envText, database, password, host),
                                       {.mode = 0600});
      !r) {
    return r;
  }
  // The compose file gets 0644; a failure here leaves the env file already written.
  return base::write_file_atomic(base::join_path(configDir, "compose.qv.yml"), forkCompose,
                                 {.mode = 0644});
}

Result<std::string> databaseNameFromURL(std::string_view url) {
  auto u = postgres::parseURL(url);
  // Text without a scheme reads as a relative reference, which has the wrong scheme.
  if (!u && url.find(':') == std::string_view::npos) {
    return base::fail("scheme must be postgres or postgresql");
  }
  if (!u) return base::fail("must be a valid URL");
  std::string scheme = base::toLower(u->scheme);
  if (scheme != "postgres" && scheme != "postgresql") {
    return base::fail("scheme must be postgres or postgresql");
  }
  if (u->host.empty()) return base::fail("host is required");
  std::string path = u->path;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || path.find('/') != std::string::npos) {
    return base::fail("database name is required");
  }
  auto name = base::percent_decode(path);
  // The decoded name is checked again: "%2F" decodes to '/', and an empty result is refused.
  if (!name || name->empty() || name->find('/') != std::string::npos) {
    return base::fail("database name is invalid");
  }
  return *name;
}

// The same checks as databaseNameFromURL, with the name discarded.
Result<> validatePostgresURL(std::string_view url) {
  if (auto name = databaseNameFromURL(url); !name) return base::fail(std::move(name).error());
  return {};
}

}  // namespace qv::project

namespace qv::project {

// A worktree counts as gone when the path does not exist, a part of it is not a directory, or it
// exists but is not a directory. Any other stat error, such as a permission error, counts as
// present, and a link to a directory counts as present.
bool worktreeGone(const state::Fork& fork) {
  struct stat st {};
  if (::stat(fork.path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !S_ISDIR(st.st_mode);
}

// Forks are returned as copies, in the order of the state's fork map.
std::vector<state::Fork> goneForks(const state::State& st) {
  std::vector<state::Fork> out;
  for (const auto& [id, fork] : st.forks) {
    if (worktreeGone(fork)) out.push_back(fork);
  }
  return out;
}

// Compares paths as plain strings, so the same directory written differently does not match;
// returns the fork ids.
std::vector<std::string> forksOfWorktree(const state::State& st, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& [id, fork] : st.forks) {
    if (fork.path == path) out.push_back(id);
  }
  return out;
}

}  // namespace qv::project
