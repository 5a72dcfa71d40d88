/*
 * Finds the project a directory belongs to by walking up to the nearest qv.yml, then builds its
 * stack: the checkout's Compose files, a generated compose.qv.yml and an env file. Central files
 * under the user's config are tried first; checkout-local ones are the fallback and set
 * LegacyConfig. Fork detection is purely lexical. forksHolding keeps forks of the same project
 * whose path contains the root or start directory, and currentProjectEnv picks the deepest of them
 * from state read under its lock. checkStackServing takes service names from the stack files, asks
 * the Engine for their status and requires lb to be up.
 */
#include "project/resolve.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "docker/client.hpp"
#include "dockercompose/service.hpp"
#include "paths/paths.hpp"
#include "project/declaration.hpp"
#include "project/home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace qv::project {
namespace {

// A 4096-byte buffer bounds the directory length; getcwd returns null and sets errno (ERANGE for a
// longer path), which is reported under "getwd".
Result<std::string> workingDir() {
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr)
    return base::fail(base::os_error("getwd", "", errno));
  return std::string(buf.data());
}

// Needs a non-empty input, since the first character is read unchecked. Splits at '/', skipping a
// leading slash and dropping empty and "." elements, while ".." is kept. Example: "/a/./b" gives
// ["a", "b"], and "../x" gives ["..", "x"].
std::vector<std::string> pathElements(const std::string& cleaned) {
  std::vector<std::string> out;
  size_t i = cleaned[0] == '/' ? 1 : 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    std::string el = cleaned.substr(i, j - i);
    if (!el.empty() && el != ".") out.push_back(std::move(el));
    i = j + 1;
  }
  return out;
}

// The first of the names present in the directory as a regular file; empty when none is.
Result<std::string> firstPresent(const std::string& dir, const std::array<const char*, 4>& names) {
  for (const char* name : names) {
    const std::string file = base::join_path(dir, name);
    auto there = base::regular_file_exists(file);
    // An error on any name ends the search at once, so a refused earlier name hides a later one
    // that is present.
    if (!there) return base::fail(std::move(there).error());
    if (*there) return file;
  }
  return std::string();
}

}  // namespace

// stat follows links, so a dangling link counts as missing, and any stat failure, permission
// included, reads as absent; no regular-file check is made.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<projectIdentity> resolveProjectIdentity(const std::string& pathFlag) {
  std::string start = pathFlag;
  if (start.empty()) {
    auto wd = workingDir();
    if (!wd) return base::wrap("getting current directory", std::move(wd).error());
    start = *wd;
  }
  auto abs = base::absolute_path(start);
  if (!abs) return base::wrap("resolving project path", std::move(abs).error());
  const std::string& s = *abs;

  // Each pass tries dir/qv.yml: not_found climbs one level, any other read error stops. Example:
  // from /home/u/app/sub it tries sub, app, u, home, then /.
  std::string dir = s;
  for (;;) {
    const std::string file = base::join_path(dir, "qv.yml");
    // Opened as it stands: a link or anything but a small regular file is refused, not skipped.
    auto text = base::read_regular_file(file);
    if (!text && !text.error().is(base::Errc::not_found)) {
      return base::wrap("reading qv.yml", std::move(text).error());
    }
    if (text) {
      auto decl = parseQVYAML(*text);
      if (!decl) return base::wrap("parsing qv.yml", std::move(decl).error());
      // A qv.yml without a name ends the search: it is never skipped for one further up.
      if (decl->project.empty()) {
        // The message names the start path s, not the directory whose qv.yml lacked a name.
        return base::fail("no qv.yml in " + s + " — is this a qv project?");
      }
      return projectIdentity{decl->project, dir, decl->resources.postgres};
    }
    std::string parent = base::dir_name(dir);
    // The loop ends only when dir_name returns its input, which is the root test here.
    if (parent == dir) {
      return base::fail("no qv.yml in " + s + " or its parents — is this a qv project?");
    }
    dir = parent;
  }
}

Result<std::vector<std::string>> checkoutComposeFiles(const std::string& root) {
  auto base = firstPresent(root, kComposeFileNames);
  if (!base) return base::fail(std::move(base).error());
  if (base->empty()) {
    // Lists the names in array order, joined by ", ", for the error message.
    std::string tried;
    for (const char* name : kComposeFileNames) {
      if (!tried.empty()) tried += ", ";
      tried += name;
    }
    return base::fail("no Compose file in " + root + " (looked for " + tried + ")",
                      base::Errc::not_found);
  }
  std::vector<std::string> files = {*base};
  // The override is looked up whichever base name was found, so any override pairs with any base.
  auto override = firstPresent(root, kComposeOverrideNames);
  if (!override) return base::fail(std::move(override).error());
  if (!override->empty()) files.push_back(*override);
  return files;
}

Result<std::vector<std::string>> projectComposeFiles(const std::string& root,
                                                     const std::string& generated) {
  auto files = checkoutComposeFiles(root);
  if (!files) return base::fail(std::move(files).error());
  // The generated file goes after the checkout's files and before compose.dev.yml and then
  // compose.local.yml; this is the load order the header gives.
  if (!generated.empty()) files->push_back(generated);
  for (const char* extra : {"compose.dev.yml", "compose.local.yml"}) {
    const std::string f = base::join_path(root, extra);
    auto there = base::regular_file_exists(f);
    if (!there) return base::fail(std::move(there).error());
    if (*there) files->push_back(f);
  }
  return files;
}

Result<initCompose> readCheckoutCompose(const std::string& root) {
  auto files = checkoutComposeFiles(root);
  if (!files) return base::fail(std::move(files).error());
  initCompose merged;
  for (const auto& file : *files) {
    // The text after the last '/' is kept for messages; join_path output always holds a '/'.
    const std::string name = file.substr(file.rfind('/') + 1);
    auto text = base::read_regular_file(file);
    if (!text) return base::wrap("reading " + file, std::move(text).error());
    auto one = parseInitCompose(*text);
    if (!one) return base::wrap("parsing " + name, std::move(one).error());
    // Only Ports is merged. A service named only in the override still gets an entry, and its
    // ports follow the base file's.
    for (auto& [service, body] : one->services) {
      auto& ports = merged.services[service].Ports;
      ports.insert(ports.end(), body.Ports.begin(), body.Ports.end());
    }
  }
  // Tested on the merged map, so a base with no services passes if the override has one; the
  // message still names the base file.
  if (merged.services.empty()) {
    return base::fail(files->front().substr(files->front().rfind('/') + 1) + " has no services");
  }
  return merged;
}

Result<projectConfig> resolveProjectConfigForIdentity(const base::Getenv& env,
                                                      const projectIdentity& identity) {
  const std::string& root = identity.Path;
  const std::string& name = identity.Name;
  projectConfig cfg{name, root, {}, "", false};

  auto central = paths::ProjectCompose(env, name);
  if (!central) return base::wrap("resolving project compose path", std::move(central).error());
  std::string generated;
  // The central file needs only a successful stat, while the checkout-local one must pass
  // regular_file_exists, whose refusal is returned as an error.
  if (fileExists(*central)) {
    generated = *central;
  } else {
    const std::string local = base::join_path(root, "compose.qv.yml");
    auto there = base::regular_file_exists(local);
    if (!there) return base::fail(std::move(there).error());
    if (*there) {
      generated = local;
      // LegacyConfig is set if either the compose file or the env file comes from the checkout, so
      // a central env file cannot clear it.
      cfg.LegacyConfig = true;
    }
  }
  auto files = projectComposeFiles(root, generated);
  if (!files) return base::fail(std::move(files).error());
  cfg.ComposeFiles = std::move(*files);

  auto envFile = paths::ProjectEnv(env, name);
  if (!envFile) return base::wrap("resolving project env path", std::move(envFile).error());
  const std::string localEnv = base::join_path(root, ".env.qv");
  // A central env file returns at once, without looking at .env.qv.
  if (fileExists(*envFile)) {
    cfg.EnvFile = *envFile;
    return cfg;
  }
  auto local = base::regular_file_exists(localEnv);
  if (!local) return base::fail(std::move(local).error());
  if (*local) {
    cfg.EnvFile = localEnv;
    cfg.LegacyConfig = true;
  } else {
    // Both candidate paths are named, central first.
    return base::fail("no qv env file for project " + base::quote(name) + " — expected " +
                      *envFile + " or " + localEnv +
                      ". Run 'qv project migrate' to move checkout-local config into "
                      "~/.config/qv");
  }
  return cfg;
}

Result<projectConfig> resolveProjectConfig(const base::Getenv& env, const std::string& pathFlag) {
  auto identity = resolveProjectIdentity(pathFlag);
  if (!identity) return base::fail(std::move(identity).error());
  return resolveProjectConfigForIdentity(env, *identity);
}

void warnLegacyProjectConfig(const projectConfig& config, bool json, std::ostream& err) {
  if (!config.LegacyConfig || json) return;
  err << "This project uses the old checkout-local Quorvane layout. Run 'qv project migrate "
         "--path "
      << config.Path << "' to move generated config into ~/.config/qv/projects/" << config.Name
      << "/.\n";
  // Flushed so the warning is out before the command's own output.
  err.flush();
}

std::string projectPathOrWorkingDir(const std::string& pathFlag) {
  if (!pathFlag.empty()) {
    auto abs = base::absolute_path(pathFlag);
    // A failing absolute_path or getcwd yields "", which forksHolding reads as "no start
    // directory".
    return abs ? *abs : "";
  }
  auto wd = workingDir();
  return wd ? base::clean_path(*wd) : "";
}

// Trace: base "/a/b", target "/a/b/c" gives elements [a,b] and [a,b,c], common 2 equals the base
// size, and "c" is not "..", so true. Target "/a/bc" stops at common 1, so false. No file is
// touched, so links are not followed.
bool pathContains(std::string_view base, std::string_view target) {
  const std::string b = base::clean_path(base);
  const std::string t = base::clean_path(target);
  // A relative path is never inside an absolute one, nor the other way round.
  if ((b[0] == '/') != (t[0] == '/')) return false;
  auto be = pathElements(b);
  auto te = pathElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // Anything left of the base means the target lies outside it (or, for an unresolvable "..",
  // that no relative path exists); a ".." left of the target climbs out of the base.
  if (common != be.size()) return false;
  for (size_t k = common; k < te.size(); ++k) {
    // Example: base "x", target "x/../y" (if cleaning kept "..") would leave ".." past the common
    // part and be refused.
    if (te[k] == "..") return false;
  }
  return true;
}

Result<std::map<std::string, std::string>> readEnvFile(const std::string& path) {
  constexpr size_t kMaxLine = 64 * 1024;
  // An env file may be the checkout's own .env.qv: a link or a device is refused like any
  // other checkout file.
  auto text = base::read_regular_file(path);
  if (!text) return base::wrap("reading Quorvane env file", std::move(text).error());

  std::map<std::string, std::string> vars;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without '\n' takes the rest, and the loop ends with rest empty.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The limit counts the line end, present or not.
    if (line.size() + 1 > kMaxLine) {
      return base::fail("read " + path + ": line longer than 64 KiB");
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto eq = line.find('=');
    // Only the first '=' splits: "A=b=c" maps A to "b=c". A line starting with '=' stores the
    // empty name, and a later repeat overwrites an earlier one.
    if (eq == std::string_view::npos) continue;
    vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return vars;
}

std::vector<HoldingFork> forksHolding(const state::State& state, const projectIdentity& identity,
                                      const std::string& startDir) {
  std::vector<HoldingFork> out;
  for (const auto& [id, fork] : state.forks) {
    if (fork.source_project != identity.Name) continue;
    if (pathContains(fork.path, identity.Path) ||
        (!startDir.empty() && pathContains(fork.path, startDir))) {
      // The pointer refers into `state.forks`, so the result is only usable while that state
      // object lives.
      out.push_back({id, &fork});
    }
  }
  return out;
}

Result<ProjectEnv> currentProjectEnv(const base::Getenv& env, const projectIdentity& identity,
                                     const std::string& pathFlag) {
  auto manager = homeStateManager(env);
  if (!manager) return base::fail(std::move(manager).error());
  auto locked = manager->Read();
  if (!locked) return base::fail(std::move(locked).error());

  std::optional<HoldingFork> best;
  for (const auto& held :
       forksHolding(locked->state, identity, projectPathOrWorkingDir(pathFlag))) {
    // Depth is measured as the length of the cleaned fork path; on a tie the first one seen is
    // kept.
    if (!best ||
        base::clean_path(held.fork->path).size() > base::clean_path(best->fork->path).size()) {
      best = held;
    }
  }
  // A fork's env file is the file "env" in the fork's config directory.
  if (best) return ProjectEnv{base::join_path(best->fork->config_dir, "env"), best->id};
  // The lock is released before the central path is worked out, since that step needs no state.
  locked->release();

  auto envFile = paths::ProjectEnv(env, identity.Name);
  if (!envFile) return base::fail(std::move(envFile).error());
  return ProjectEnv{*envFile, ""};
}

Result<std::optional<state::Project>> readProjectRecord(const base::Getenv& env,
                                                        const std::string& name) {
  auto manager = homeStateManager(env);
  if (!manager) return base::fail(std::move(manager).error());
  auto locked = manager->Read();
  if (!locked) return base::wrap("reading state", std::move(locked).error());
  auto it = locked->state.projects.find(name);
  if (it == locked->state.projects.end()) return std::optional<state::Project>();
  // A copy of the record is returned, so it stays valid after the locked handle is gone.
  return std::optional<state::Project>(it->second);
}

Result<std::string> recordProjectActivePath(const base::Getenv& env,
                                            const projectIdentity& identity,
                                            const std::string& configDir, bool dryRun) {
  if (dryRun) {
    return "would record project " + base::quote(identity.Name) + " active path as " +
           identity.Path;
  }
  auto manager = homeStateManager(env);
  if (!manager) return base::fail(std::move(manager).error());
  auto locked = manager->Read();
  if (!locked) return base::wrap("reading state", std::move(locked).error());
  // Replaces any earlier record of the name, stamping the current time.
  locked->state.projects[identity.Name] =
      state::Project{identity.Name, identity.Path, configDir, base::Time::now()};
  // The read and the write go through the same locked handle.
  if (auto w = locked->write(locked->state); !w) {
    return base::wrap("updating state", std::move(w).error());
  }
  return "recorded project " + base::quote(identity.Name) + " active path as " + identity.Path;
}

bool loadBalancerUp(const std::vector<dockercompose::ServiceStatus>& services) {
  for (const auto& s : services) {
    // Any status other than exactly "down" counts as serving; a stack with no "lb" service is not
    // up.
    if (s.name == "lb" && s.status != "down") return true;
  }
  return false;
}

Result<> checkStackServing(const base::Getenv& env, std::stop_token stop) {
  auto service = dockercompose::NewService(env, true);
  if (!service) return base::fail(std::move(service).error());
  // The stack's service names straight from its files: no Compose process is needed to learn
  // whether lb runs.
  auto stack = service->LoadProjectWithoutEngine();
  // Every failure from here on is wrapped as "checking qv stack", so the Compose, client and
  // status errors read alike.
  if (!stack) return base::wrap("checking qv stack", std::move(stack).error());
  auto client = docker::Client::fromEnvironment(env);
  if (!client) return base::wrap("checking qv stack", std::move(client).error());
  auto statuses = dockercompose::Status(*client, *stack, stop);
  if (!statuses) return base::wrap("checking qv stack", std::move(statuses).error());
  if (!loadBalancerUp(*statuses)) {
    return base::fail("the qv stack is not running — run 'qv up' first");
  }
  return {};
}

}  // namespace qv::project
