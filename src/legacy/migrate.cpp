#include "legacy/migrate.hpp"

#include "base/files.hpp"
#include "postgres/admin.hpp"
#include "state/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::legacy {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::wrap;

constexpr const char* kLegacyProject = "kelvo";
constexpr std::string_view kLegacyCompose = "compose.kelvo.yml";
constexpr std::string_view kCompose = "compose.qv.yml";

Result<struct stat> statPath(const std::string& path, bool followLink) {
  struct stat st;
  int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(base::os_error(followLink ? "stat" : "lstat", path, errno));
  return st;
}

// The directory that a new entry at `path` would be created in: its parent, or the parent's
// nearest existing ancestor while the parent is still missing.
Result<std::string> nearestExistingParent(const std::string& path) {
  std::string dir = base::dir_name(path);
  while (true) {
    auto there = base::exists(dir);
    if (!there) return fail(std::move(there).error());
    if (*there) return dir;
    std::string up = base::dir_name(dir);
    if (up == dir) return dir;
    dir = up;
  }
}

}  // namespace

std::string legacyAdminPassword(const base::Getenv& env) {
  return base::envOr(env, "QV_LEGACY_POSTGRES_PASSWORD", "qozu");
}

Result<postgres::ConnSettings> legacyAdminSettings(const base::Getenv& env) {
  auto settings = postgres::adminSettings(env, kLegacyProject);
  if (!settings) return fail(std::move(settings).error());
  settings->user = kLegacyProject;
  settings->password = legacyAdminPassword(env);
  return settings;
}

Result<> checkOneFileSystem(const std::string& legacyHome, const std::string& home) {
  // The legacy home itself, not what a link there points at: the rename moves the entry.
  auto from = statPath(legacyHome, false);
  if (!from) return wrap("checking file systems", std::move(from).error());
  auto parent = nearestExistingParent(home);
  if (!parent) return wrap("checking file systems", std::move(parent).error());
  auto to = statPath(*parent, true);
  if (!to) return wrap("checking file systems", std::move(to).error());
  if (from->st_dev != to->st_dev) {
    return fail("cannot move runtime from " + legacyHome + " to " + home + ": " + legacyHome +
                " and " + *parent +
                " are on different file systems, and the runtime moves in one rename; nothing "
                "was changed");
  }
  return {};
}

Result<> prepareQuorvanePostgres(std::stop_token stop, const base::Getenv& env) {
  auto settings = legacyAdminSettings(env);
  if (!settings) {
    return wrap("connecting to the legacy Postgres administrator", std::move(settings).error());
  }
  auto conn = postgres::Connect(*settings, stop);
  if (!conn) {
    return wrap("connecting to the legacy Postgres administrator", std::move(conn).error());
  }
  base::ScopeExit closeConn([&] { conn->close(); });

  auto password = postgres::adminPassword(env);
  if (!password) return wrap("creating qv Postgres administrator", std::move(password).error());
  // A code block takes no bound parameters: the password goes in as a quoted literal, and the
  // whole body as a quoted literal around it.
  std::string body =
      "BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qv') THEN "
      "CREATE ROLE qv WITH LOGIN SUPERUSER PASSWORD " +
      postgres::quoteLiteral(*password) + "; END IF; END";
  if (auto r = conn->exec("DO " + postgres::quoteLiteral(body), {}, stop); !r) {
    return wrap("creating qv Postgres administrator", std::move(r).error());
  }
  auto rows =
      conn->query("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = 'qv')", {}, stop);
  if (!rows) return wrap("checking qv administrator database", std::move(rows).error());
  if (rows->size() != 1 || rows->values[0].size() != 1) {
    return fail("checking qv administrator database: unexpected result shape");
  }
  if (rows->values[0][0] != "t") {
    if (auto r = conn->exec("CREATE DATABASE qv OWNER qv", {}, stop); !r) {
      return wrap("creating qv administrator database", std::move(r).error());
    }
  }
  return {};
}

Result<> stopLegacyStack(std::stop_token stop, const std::string& legacyHome,
                         const std::vector<dockercompose::Option>& options) {
  std::string compose = base::join_path(legacyHome, "compose.yml");
  if (auto st = statPath(compose, true); !st) {
    return wrap("reading legacy compose file", std::move(st).error());
  }
  std::vector<std::string> files = {compose};
  std::string local = base::join_path(legacyHome, "compose.local.yml");
  if (statPath(local, true)) files.push_back(local);

  auto service = dockercompose::NewService(true, options);
  if (!service) return fail(std::move(service).error());
  auto project = service->LoadProjectFromPaths(stop, legacyHome, files, {}, kLegacyProject);
  if (!project) return wrap("loading legacy stack", std::move(project).error());
  if (auto down = service->DownWithoutVolumes(stop, *project); !down) {
    return wrap("stopping legacy stack", std::move(down).error());
  }
  return {};
}

std::string rewriteLegacyText(std::string_view text, std::string_view legacyHome,
                              std::string_view home) {
  const std::array<std::pair<std::string_view, std::string_view>, 5> pairs = {{
      {legacyHome, home},
      {kLegacyCompose, kCompose},
      {".kelvo.", ".qv."},
      {"KELVO_", "QV_"},
      {"kelvo", "qv"},
  }};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : pairs) {
      if (!from.empty() && text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

Result<> migrateGeneratedProjectConfig(const std::string& legacyHome, const std::string& home) {
  std::string projects = base::join_path(home, "projects");
  auto there = base::exists(projects);
  if (!there) return fail(std::move(there).error());
  if (!*there) return {};

  // The files are listed before any is rewritten, so that a renamed file is not met again.
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(projects, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::regular) files.push_back(it->path().string());
  }
  if (ec) return fail("walking " + projects + ": " + ec.message());
  std::sort(files.begin(), files.end());

  for (const auto& path : files) {
    auto text = base::read_file(path);
    if (!text) return fail(std::move(text).error());
    auto st = statPath(path, true);
    if (!st) return fail(std::move(st).error());
    std::string target = path;
    if (auto at = target.find(kLegacyCompose); at != std::string::npos) {
      target.replace(at, kLegacyCompose.size(), kCompose);
    }
    if (auto w = base::write_file(target, rewriteLegacyText(*text, legacyHome, home),
                                  st->st_mode & 07777);
        !w) {
      return fail(std::move(w).error());
    }
    if (target != path) {
      if (auto rm = base::remove_file(path); !rm) return fail(std::move(rm).error());
    }
  }
  return {};
}

bool migrateProjectDeclaration(const std::string& checkout) {
  if (checkout.empty()) return false;
  std::string legacy = base::join_path(checkout, "kelvo.yml");
  std::string current = base::join_path(checkout, "qv.yml");
  auto hasLegacy = base::exists(legacy);
  if (!hasLegacy || !*hasLegacy) return false;
  auto hasCurrent = base::exists(current);
  if (!hasCurrent || *hasCurrent) return false;
  auto text = base::read_file(legacy);
  if (!text) return false;

  std::string converted;
  for (size_t i = 0; i < text->size();) {
    if (text->compare(i, 7, ".kelvo.") == 0) {
      converted += ".qv.";
      i += 7;
    } else {
      converted += (*text)[i++];
    }
  }
  if (!base::write_file(current, converted, 0644) || !base::remove_file(legacy)) {
    // Leave the checkout as it was found: kelvo.yml alone.
    (void)base::remove_file(current);
    return false;
  }
  return true;
}

Result<> migrateStatePaths(const std::string& legacyHome, const std::string& home) {
  state::Manager manager{base::join_path(home, "state.json"),
                         base::join_path(home, "state.json.lock")};
  auto locked = manager.Read();
  if (!locked) return fail(std::move(locked).error());
  auto moveDir = [&](std::string& dir) {
    if (auto at = dir.find(legacyHome); at != std::string::npos) {
      dir.replace(at, legacyHome.size(), home);
    }
  };
  for (auto& [name, project] : locked->state.projects) {
    moveDir(project.config_dir);
    migrateProjectDeclaration(project.active_path);
  }
  for (auto& [id, fork] : locked->state.forks) {
    moveDir(fork.config_dir);
    migrateProjectDeclaration(fork.path);
  }
  if (auto w = manager.Write(locked->state); !w) return fail(std::move(w).error());
  locked->release();
  return {};
}

}  // namespace qv::legacy
