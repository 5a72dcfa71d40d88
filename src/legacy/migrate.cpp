/*
 * Carries a legacy runtime into the current home, one step per function. The steps are: check that
 * one rename can move the home, add the qv administrator to the running legacy Postgres server,
 * take the legacy Compose stack down, rewrite the generated project files, and move the state's
 * paths while converting each checkout's declaration. rewriteLegacyText and rewriteLegacyNetwork
 * are pure string transforms; migrateGeneratedProjectConfig applies both to each file and writes
 * the result atomically. rewriteLegacyNetwork walks a YAML file line by line, keeping a stack of
 * enclosing keys, and rewriteNetworkLine decides each line from that stack.
 */
#include "legacy/migrate.hpp"

#include "base/files.hpp"
#include "postgres/admin.hpp"
#include "state/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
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

// Used both as the legacy stack's Compose project name and as the legacy administrator's user.
constexpr const char* kLegacyProject = "kelvo";
// Swapped both inside file text and in the names of generated files.
constexpr std::string_view kLegacyCompose = "compose.kelvo.yml";
constexpr std::string_view kCompose = "compose.qv.yml";

// followLink picks stat over lstat, and the error names the call used, so a missing legacy home
// reports "lstat <path>".
Result<struct stat> statPath(const std::string& path, bool followLink) {
  struct stat st;
  int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(base::os_error(followLink ? "stat" : "lstat", path, errno));
  return st;
}

// The directory that a new entry at `path` would be created in: its parent, or the parent's
// nearest existing ancestor while the parent is still missing.
Result<std::string> nearestExistingParent(const std::string& path) {
  // Starts at the parent because `path` itself usually does not exist yet; for /t/a/b/qv with only
  // /t present, this climbs /t/a/b, /t/a, /t.
  std::string dir = base::dir_name(path);
  while (true) {
    auto there = base::exists(dir);
    if (!there) return fail(std::move(there).error());
    if (*there) return dir;
    std::string up = base::dir_name(dir);
    // dir_name of the root returns the root, so the climb stops there even if nothing was found to
    // exist.
    if (up == dir) return dir;
    dir = up;
  }
}

}  // namespace

std::string legacyAdminPassword(const base::Getenv& env) {
  return base::envOr(env, "QV_LEGACY_POSTGRES_PASSWORD", "qozu");
}

Result<postgres::ConnSettings> legacyAdminSettings(const base::Getenv& env) {
  // The current administrator settings for the legacy project supply address and database; user
  // and password are then replaced with the legacy administrator's.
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
  // The home usually does not exist yet, so its nearest existing ancestor stands for the file
  // system it will land on.
  auto parent = nearestExistingParent(home);
  if (!parent) return wrap("checking file systems", std::move(parent).error());
  // Followed, because a new entry is created inside whatever a linked ancestor resolves to.
  auto to = statPath(*parent, true);
  if (!to) return wrap("checking file systems", std::move(to).error());
  // A rename between devices fails, so differing st_dev values stop the migration before anything
  // moves.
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
  // Closes the connection on every return after a successful connect.
  base::ScopeExit closeConn([&] { conn->close(); });

  // The new role gets the current administrator password, not the legacy one used to connect.
  auto password = postgres::adminPassword(env);
  if (!password) return wrap("creating qv Postgres administrator", std::move(password).error());
  // A code block takes no bound parameters: the password goes in as a quoted literal, and the
  // whole body as a quoted literal around it.
  std::string body =
      "BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qv') THEN "
      "CREATE ROLE qv WITH LOGIN SUPERUSER PASSWORD " +
      postgres::quoteLiteral(*password) + "; END IF; END";
  // Quoting nests: the already quoted password is quoted a second time as part of the body, so a
  // quote in the password survives both levels.
  if (auto r = conn->exec("DO " + postgres::quoteLiteral(body), {}, stop); !r) {
    return wrap("creating qv Postgres administrator", std::move(r).error());
  }
  // CREATE DATABASE cannot run inside a transaction block such as a DO body, so existence is
  // checked with a query and the database created by a separate statement.
  auto rows =
      conn->query("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = 'qv')", {}, stop);
  if (!rows) return wrap("checking qv administrator database", std::move(rows).error());
  // Anything but exactly one row of one column is rejected rather than guessed at.
  if (rows->size() != 1 || rows->values[0].size() != 1) {
    return fail("checking qv administrator database: unexpected result shape");
  }
  // Postgres renders a true boolean as "t" in text results; any other value leads to creating the
  // database.
  if (rows->values[0][0] != "t") {
    if (auto r = conn->exec("CREATE DATABASE qv OWNER qv", {}, stop); !r) {
      return wrap("creating qv administrator database", std::move(r).error());
    }
  }
  return {};
}

Result<> stopLegacyStack(const base::Getenv& env, std::stop_token stop,
                         const std::string& legacyHome,
                         const std::vector<dockercompose::Option>& options) {
  std::string compose = base::join_path(legacyHome, "compose.yml");
  // compose.yml must exist; without it the stack is not touched.
  if (auto st = statPath(compose, true); !st) {
    return wrap("reading legacy compose file", std::move(st).error());
  }
  std::vector<std::string> files = {compose};
  std::string local = base::join_path(legacyHome, "compose.local.yml");
  // compose.local.yml is added only when it can be stat'ed; its absence is not an error.
  if (statPath(local, true)) files.push_back(local);

  auto service = dockercompose::NewService(env, true, options);
  if (!service) return fail(std::move(service).error());
  // Loaded under the legacy project name so that Compose addresses the legacy stack's containers.
  auto project = service->LoadProjectFromPaths(stop, legacyHome, files, {}, kLegacyProject);
  if (!project) return wrap("loading legacy stack", std::move(project).error());
  if (auto down = service->DownWithoutVolumes(stop, *project); !down) {
    return wrap("stopping legacy stack", std::move(down).error());
  }
  return {};
}

std::string rewriteLegacyText(std::string_view text, std::string_view legacyHome,
                              std::string_view home) {
  // Order decides ties at one position. The home path comes first so that its own "kelvo" is
  // consumed as part of the whole path, before a later pair could match inside it.
  const std::array<std::pair<std::string_view, std::string_view>, 5> pairs = {{
      {legacyHome, home},
      {"# Generated by kelvo.", "# Generated by qv."},
      {kLegacyCompose, kCompose},
      {".kelvo.", ".qv."},
      {"KELVO_", "QV_"},
  }};
  // The legacy home counts only as a whole path: /h/.config/kelvo-old is another directory.
  auto wholePath = [&](size_t end) {
    // A path ending the text is whole.
    if (end == text.size()) return true;
    char c = text[end];
    // A following letter, digit, '-', '_' or '.' continues a longer name, so
    // "/h/.config/kelvo.bak" stays, while "/h/.config/kelvo/x" and "/h/.config/kelvo\n" are
    // replaced.
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (size_t k = 0; k < pairs.size(); ++k) {
      const auto& [from, to] = pairs[k];
      // An empty legacy home is skipped, since it would match at every position. compare clips at
      // the end of the text, so a partial match there fails.
      if (!from.empty() && text.compare(i, from.size(), from) == 0 &&
          (k != 0 || wholePath(i + from.size()))) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    // No pair starts here, so one character is copied and the scan moves on by one.
    if (!replaced) out += text[i++];
  }
  return out;
}

namespace {

// A YAML scalar as written, without its quotes.
std::string_view unquoted(std::string_view s) {
  // Both ends must carry the same quote character; a lone quote or mismatched quotes are returned
  // as they are.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

std::string_view trimmed(std::string_view s) {
  // Leading space and tab are stripped; trailing also strips '\r', so CRLF lines compare equal. A
  // blank line yields an empty view.
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// `text` with the scalar `from` (quoted or not) at [at, at+len) replaced by `to`, keeping quotes.
std::string replaceScalar(std::string_view line, size_t at, std::string_view scalar,
                          std::string_view to) {
  // Keeps the line before `at` and after the scalar. A scalar opening with a quote gets `to`
  // inside that same quote, so "\"kelvo\"" becomes "\"qv\"".
  std::string out(line.substr(0, at));
  if (scalar.size() >= 2 && (scalar.front() == '"' || scalar.front() == '\'')) {
    out += scalar.front();
    out += to;
    out += scalar.front();
  } else {
    out += to;
  }
  out += line.substr(at + scalar.size());
  return out;
}

std::string rewriteNetworkLine(std::string_view line, const std::vector<std::string>& keys) {
  constexpr std::string_view kOld = "kelvo";
  // `keys` runs outermost first, so the last entry is the key directly enclosing this line.
  const std::string_view parent = keys.empty() ? "" : std::string_view(keys.back());
  const std::string_view grandparent =
      keys.size() < 2 ? "" : std::string_view(keys[keys.size() - 2]);
  // The caller passes only lines with non-blank content, so this finds a position.
  const size_t indent = line.find_first_not_of(' ');
  std::string_view content = line.substr(indent);

  // The Traefik label that names the network the router reaches the service on.
  constexpr std::string_view kLabel = "traefik.docker.network=kelvo";
  // The label may sit anywhere in the line, typically inside a quoted list item.
  if (auto at = line.find(kLabel); at != std::string_view::npos) {
    size_t end = at + kLabel.size();
    // The label must end the line or be followed by a closing quote or '\r', so "=kelvo-site" is
    // left alone.
    if (end == line.size() || line[end] == '"' || line[end] == '\'' || line[end] == '\r') {
      // Cuts "kelvo" off the end of the label and puts "qv" in its place.
      return std::string(line.substr(0, end - kOld.size())) + "qv" + std::string(line.substr(end));
    }
  }
  // "- kelvo" in a service's networks list.
  if (content.rfind("- ", 0) == 0 && parent == "networks") {
    std::string_view item = trimmed(content.substr(2));
    if (unquoted(item) == kOld) {
      // Searches after the "- " so the item's own position is found, not an earlier occurrence in
      // the indent.
      return replaceScalar(line, line.find(item, indent + 2), item, "qv");
    }
    // Other items under networks pass through unchanged.
    return std::string(line);
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string_view key = trimmed(content.substr(0, colon));
  std::string_view value = trimmed(content.substr(colon + 1));
  // "kelvo:" as a network of a service or of the file.
  if (unquoted(key) == kOld && parent == "networks") {
    return replaceScalar(line, indent, key, "qv");
  }
  // The external network's own name.
  if (key == "name" && unquoted(value) == kOld && grandparent == "networks") {
    // The value ends the line's content, so its last occurrence is the one to replace.
    return replaceScalar(line, line.rfind(value), value, "qv");
  }
  // networks: [kelvo, other]
  if (key == "networks" && value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    // Copies the line up to and including '['.
    std::string out(line.substr(0, line.rfind(value) + 1));
    std::string_view items = value.substr(1, value.size() - 2);
    // Splits on commas and keeps each item's spaces. In "[default, kelvo]" the raw item " kelvo"
    // trims to "kelvo" and is written back as " qv".
    for (size_t start = 0; start <= items.size();) {
      size_t comma = items.find(',', start);
      std::string_view raw =
          items.substr(start, comma == std::string_view::npos ? items.npos : comma - start);
      std::string_view item = trimmed(raw);
      if (unquoted(item) == kOld) {
        out += replaceScalar(raw, raw.find(item), item, "qv");
      } else {
        out += raw;
      }
      if (comma == std::string_view::npos) break;
      out += ',';
      start = comma + 1;
    }
    out += ']';
    // Restores whatever followed ']' in the original line, such as a trailing '\r'.
    out += line.substr(line.rfind(value) + value.size());
    return out;
  }
  return std::string(line);
}

}  // namespace

std::string rewriteLegacyNetwork(std::string_view text) {
  std::string out;
  // The keys of the mappings that enclose the current line, with their indents.
  std::vector<std::pair<size_t, std::string>> keys;
  size_t start = 0;
  // The <= also visits the empty piece after a final newline, so "a\n" comes back as "a\n".
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    std::string_view content = trimmed(line);
    // Blank and comment lines are copied unchanged and leave the key stack as it is.
    if (!content.empty() && content[0] != '#') {
      const size_t indent = line.find_first_not_of(' ');
      // A lone "-" counts as an item too, opening a nested block.
      const bool item = content.rfind("- ", 0) == 0 || content == "-";
      // A list item may sit at its key's own indent; a key closes every key at its indent.
      while (!keys.empty() &&
             (keys.back().first > indent || (!item && keys.back().first == indent))) {
        keys.pop_back();
      }
      std::vector<std::string> enclosing;
      for (const auto& k : keys) enclosing.push_back(k.second);
      out += rewriteNetworkLine(line, enclosing);
      // Only key lines are pushed, using the line as read, not as rewritten. A scalar line such as
      // "image: x" is pushed too, and is closed again by the next line at its indent.
      if (!item) {
        if (auto colon = content.find(':'); colon != std::string_view::npos) {
          keys.emplace_back(indent, std::string(unquoted(trimmed(content.substr(0, colon)))));
        }
      }
    } else {
      out += line;
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

Result<> migrateGeneratedProjectConfig(const std::string& legacyHome, const std::string& home) {
  // Works in the new home, where projects/ is expected to have already arrived by the rename.
  std::string projects = base::join_path(home, "projects");
  auto there = base::exists(projects);
  if (!there) return fail(std::move(there).error());
  // A home without projects/ has nothing to rewrite.
  if (!*there) return {};

  // The files are listed before any is rewritten, so that a renamed file is not met again.
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(projects, ec), end;
  // The error-code overloads keep a walk failure from throwing; it is reported after the loop
  // instead.
  for (; !ec && it != end; it.increment(ec)) {
    // symlink_status does not follow links, so links and anything other than regular files are
    // left alone.
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::regular) files.push_back(it->path().string());
  }
  if (ec) return fail("walking " + projects + ": " + ec.message());
  // Sorting gives a fixed processing order, independent of directory order.
  std::sort(files.begin(), files.end());

  for (const auto& path : files) {
    auto text = base::read_regular_file(path);
    if (!text) return fail(std::move(text).error());
    // Stat'ed for its mode, which the rewritten file keeps.
    auto st = statPath(path, true);
    if (!st) return fail(std::move(st).error());
    std::string target = path;
    // Only the first occurrence in the full path is renamed.
    if (auto at = target.find(kLegacyCompose); at != std::string::npos) {
      target.replace(at, kLegacyCompose.size(), kCompose);
    }
    std::string rewritten = rewriteLegacyText(*text, legacyHome, home);
    // The network rewrite runs on the already rewritten text, and is chosen by the new file name.
    if (target.ends_with(".yml") || target.ends_with(".yaml")) {
      rewritten = rewriteLegacyNetwork(rewritten);
    }
    // Keeps the permission bits together with the setuid, setgid and sticky bits.
    if (auto w = base::write_file_atomic(target, rewritten, {.mode = mode_t(st->st_mode & 07777)});
        !w) {
      return fail(std::move(w).error());
    }
    // The old file is removed only after the new one is written; if removal fails, both remain and
    // the error ends the walk.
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
  // An error while checking counts as nothing to convert.
  if (!hasLegacy || !*hasLegacy) return false;
  auto hasCurrent = base::exists(current);
  // An existing qv.yml, or an error checking for one, leaves both files alone.
  if (!hasCurrent || *hasCurrent) return false;
  // kelvo.yml is a checkout file: a link or a device there is left alone.
  auto text = base::read_regular_file(legacy);
  if (!text) return false;

  std::string converted;
  // Only ".kelvo." changes: "shop.kelvo.test" becomes "shop.qv.test", while "note: kelvo" stays.
  // compare clips at the end, so a partial tail does not match.
  for (size_t i = 0; i < text->size();) {
    if (text->compare(i, 7, ".kelvo.") == 0) {
      converted += ".qv.";
      i += 7;
    } else {
      converted += (*text)[i++];
    }
  }
  // Writes before removing, so kelvo.yml is never lost. qv.yml did not exist before, so removing
  // it on failure deletes nothing of the user's.
  if (!base::write_file_atomic(current, converted, {.mode = 0644}) || !base::remove_file(legacy)) {
    // Leave the checkout as it was found: kelvo.yml alone.
    (void)base::remove_file(current);
    return false;
  }
  return true;
}

Result<> migrateStatePaths(const std::string& legacyHome, const std::string& home) {
  state::Manager manager{base::join_path(home, "state.json"),
                         base::join_path(home, "state.json.lock")};
  // The returned handle holds the state lock from the read until release.
  auto locked = manager.Read();
  if (!locked) return fail(std::move(locked).error());
  // Replaces the first occurrence of the legacy home anywhere in the path. With legacy /t/kelvo,
  // /t/kelvo/projects/shop becomes /t/qv/projects/shop, while /elsewhere/projects/other has no
  // match and stays.
  auto moveDir = [&](std::string& dir) {
    if (auto at = dir.find(legacyHome); at != std::string::npos) {
      dir.replace(at, legacyHome.size(), home);
    }
  };
  for (auto& [name, project] : locked->state.projects) {
    moveDir(project.config_dir);
    // The result is ignored; an empty, missing or already converted checkout just stays as it is.
    migrateProjectDeclaration(project.active_path);
  }
  for (auto& [id, fork] : locked->state.forks) {
    moveDir(fork.config_dir);
    migrateProjectDeclaration(fork.path);
  }
  // The state is written back whole before the lock is released, so the read, change and write
  // happen under one lock.
  if (auto w = locked->write(locked->state); !w) return fail(std::move(w).error());
  locked->release();
  return {};
}

}  // namespace qv::legacy
