/*
 * Derives a hash key for a Compose project's loaded model, and stores or reloads that model as one
 * JSON entry on disk. engineFingerprint describes the engine's executables, Compose plugins and
 * CLI configuration through their file identities. modelCacheKey combines that fingerprint with
 * the project's name, directory, Compose and env file contents and the value of each variable
 * those files name, as length-prefixed fields hashed with SHA-256. readModelCache returns an entry
 * only when its stored key equals the one given, and writeModelCache writes a temporary file and
 * renames it over the entry. Each file whose content goes into a key or an entry is read through
 * readRegular's size and file-type bounds.
 */
#include "dockercompose/model_cache.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qv::dockercompose {
namespace {

// Compose files and env files are small; anything larger is loaded through the engine each time.
constexpr size_t kMaxKeyedFile = 4 << 20;
// Changing what the key covers or how an entry is written bumps this, so old entries miss.
constexpr std::string_view kFormat = "qv compose model 1";

// ok means the content was read. missing means open found no such path (ENOENT), which
// modelCacheKey tolerates only for the default .env. unusable is every other failure, and it stops
// the project from being cached.
enum class Read { ok, missing, unusable };

// A regular file of bounded size, opened without following a symbolic link at its end.
Read readRegular(const std::string& path, std::string& out) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link
  // counts as unusable rather than missing. O_NONBLOCK keeps the open from waiting on a FIFO,
  // which fstat then rejects as not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Read::missing : Read::unusable;
  base::ScopeExit closer([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Read::unusable;
  // Rejects an oversized file before reading it. The bound inside the loop also catches content
  // beyond kMaxKeyedFile that appears after fstat.
  if (static_cast<unsigned long long>(st.st_size) > kMaxKeyedFile) return Read::unusable;
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::unusable;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxKeyedFile) return Read::unusable;
  }
  return Read::ok;
}

// Value of `name` in a list of "NAME=value" entries, and the last matching entry wins. "PATHX=1"
// does not match PATH because the character right after the name must be '='. Both an unset name
// and one set to empty give "", so `found` is the only way to tell them apart.
std::string lookup(const std::vector<std::string>& env, std::string_view name,
                   bool* found = nullptr) {
  if (found) *found = false;
  std::string value;
  for (const auto& kv : env) {
    if (kv.size() > name.size() && kv[name.size()] == '=' &&
        kv.compare(0, name.size(), name) == 0) {
      value = kv.substr(name.size() + 1);
      if (found) *found = true;
    }
  }
  return value;
}

// The executable `name` as the PATH of `environment` finds it, the way the process runner does;
// empty when there is none.
std::string findOnPath(const std::vector<std::string>& environment, const std::string& name) {
  bool set = false;
  const std::string path = lookup(environment, "PATH", &set);
  if (!set) return "";
  // `<=` lets a trailing colon yield one last empty entry, and an empty entry means the current
  // directory. "/bin:" tries "/bin/name" and then "./name", and an empty PATH tries "./name" once.
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st;
    // Only an executable regular file counts. A directory or a non-executable file with that name
    // is skipped and the search goes on.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    i = j + 1;
  }
  return "";
}

// The identity of a file as stat sees it through links; "-" when there is none.
std::string fileIdentity(const std::string& path) {
  struct stat st;
  // An empty path (no executable found) gives " -" and a missing file gives "path -", so a file
  // appearing or disappearing changes the identity.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return path + " -";
  char buf[256];
  // Device and inode change when the file is replaced, size and nanosecond mtime/ctime change when
  // it is rewritten in place, and the octal mode changes with its permissions.
  std::snprintf(
      buf, sizeof buf, " %llu %llu %llu %lld.%09ld %lld.%09ld %o",
      static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
      static_cast<unsigned long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
      st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
      static_cast<unsigned>(st.st_mode));
  return path + buf;
}

// True when the file pulls in other files (top-level include, or extends from another file),
// whose content the key would not cover; also when it does not parse.
bool reachesOtherFiles(const std::string& text) {
  try {
    // A parse error throws and lands in the catch, so a Compose file that does not parse is not
    // cached.
    YAML::Node doc = YAML::Load(text);
    // A document that is no mapping, such as a scalar, has neither include nor services and is
    // keyed as it is.
    if (!doc.IsMap()) return false;
    for (const auto& kv : doc) {
      if (!kv.first.IsScalar()) continue;
      if (kv.first.Scalar() == "include") return true;
      if (kv.first.Scalar() != "services" || !kv.second.IsMap()) continue;
      for (const auto& svc : kv.second) {
        if (!svc.second.IsMap()) continue;
        // Only the mapping form with a `file` key reaches another file. "extends: base", a plain
        // string, names a service of the same file and stays keyable.
        YAML::Node extends = svc.second["extends"];
        if (extends && extends.IsMap() && extends["file"]) return true;
      }
    }
    return false;
  } catch (const YAML::Exception&) {
    return true;
  }
}

// Appends one length-prefixed field, so that no two different inputs serialise alike.
void field(std::string& out, std::string_view value) {
  // "abc" becomes "3:abc\n". Without the prefix, the fields "a" and "b\nc" would serialise exactly
  // like "a\nb" and "c".
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

// 2.26.1 becomes "2.26.1", the form readModelCache hands back to parseComposeVersion.
std::string versionText(const ComposeVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

// Each '$' is examined on its own, so "${A:-${B}}" yields both A and B, and "$$HOME" still yields
// HOME through the second '$'. A name starts with a letter or underscore and runs over letters,
// digits and underscores. "$5", "${9X}" and a lone "$" give nothing.
std::set<std::string> interpolatedNames(std::string_view text) {
  auto nameStart = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  auto nameChar = [&](char c) { return nameStart(c) || (c >= '0' && c <= '9'); };
  std::set<std::string> names;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    size_t j = i + 1;
    // One opening brace is skipped. What follows the name (":-default", "?message", "}") is never
    // read.
    if (j < text.size() && text[j] == '{') ++j;
    if (j >= text.size() || !nameStart(text[j])) continue;
    size_t end = j;
    while (end < text.size() && nameChar(text[end])) ++end;
    names.emplace(text.substr(j, end - j));
  }
  return names;
}

std::string engineFingerprint(const std::vector<std::string>& environment) {
  std::string out;
  for (const char* name : {"PATH", "HOME", "DOCKER_CONFIG"}) {
    bool set = false;
    std::string value = lookup(environment, name, &set);
    // "NAME=value" versus "NAME unset" keeps a variable set to the empty string apart from one
    // that is unset.
    field(out, std::string(name) + (set ? "=" + value : " unset"));
  }
  field(out, fileIdentity(findOnPath(environment, "docker")));
  field(out, fileIdentity(findOnPath(environment, "docker-compose")));

  // The Docker CLI looks for plugins in its configuration directory, the directories its
  // configuration file adds, then the system's.
  std::string configDir = lookup(environment, "DOCKER_CONFIG");
  // An empty DOCKER_CONFIG counts as unset here and falls back to $HOME/.docker. With neither set,
  // no configuration file or user plugin directory is fingerprinted.
  if (configDir.empty()) {
    std::string home = lookup(environment, "HOME");
    if (!home.empty()) configDir = base::join_path(home, ".docker");
  }
  std::vector<std::string> pluginDirs;
  if (!configDir.empty()) {
    const std::string configFile = base::join_path(configDir, "config.json");
    // The identity is recorded even when config.json is missing, so creating the file later
    // changes the fingerprint.
    field(out, fileIdentity(configFile));
    pluginDirs.push_back(base::join_path(configDir, "cli-plugins"));
    std::string text;
    // An unreadable file or invalid JSON only leaves out the extra plugin directories. The
    // identity recorded above still covers changes to the file.
    if (readRegular(configFile, text) == Read::ok) {
      auto parsed = base::parse_json(text);
      if (parsed.error.empty() && parsed.value.is_object() &&
          parsed.value.contains("cliPluginsExtraDirs") &&
          parsed.value["cliPluginsExtraDirs"].is_array()) {
        for (const auto& dir : parsed.value["cliPluginsExtraDirs"]) {
          if (dir.is_string()) pluginDirs.push_back(dir.get<std::string>());
        }
      }
    }
  }
  for (const char* dir :
       {"/usr/local/lib/docker/cli-plugins", "/usr/local/libexec/docker/cli-plugins",
        "/usr/lib/docker/cli-plugins", "/usr/libexec/docker/cli-plugins"}) {
    pluginDirs.emplace_back(dir);
  }
  // Each candidate directory contributes a field whether or not the plugin is there, so installing
  // it in any of them changes the result.
  for (const auto& dir : pluginDirs)
    field(out, fileIdentity(base::join_path(dir, "docker-compose")));
  return out;
}

std::optional<std::string> modelCacheKey(const Project& project,
                                         const std::vector<std::string>& engineEnv,
                                         const std::string& fingerprint) {
  std::string in;
  field(in, kFormat);
  field(in, fingerprint);
  field(in, project.name);
  field(in, project.working_dir);
  std::set<std::string> names;
  std::string text;
  // Recording the count keeps two Compose files apart from one file whose content happens to
  // include the second's path and text.
  field(in, "compose files " + std::to_string(project.compose_files.size()));
  for (const auto& f : project.compose_files) {
    // readRegular clears `text` first, so the one buffer is reused across files. An unreadable,
    // linked or oversized file, or one that reaches other files, makes the whole project
    // uncacheable.
    if (readRegular(f, text) != Read::ok || reachesOtherFiles(text)) return std::nullopt;
    field(in, f);
    field(in, text);
    names.merge(interpolatedNames(text));
  }
  // Without env files the engine reads the project directory's .env, when there is one.
  std::vector<std::string> envFiles = project.env_files;
  const bool defaultEnv = envFiles.empty();
  if (defaultEnv) envFiles.push_back(base::join_path(project.working_dir, ".env"));
  field(in, "env files " + std::to_string(envFiles.size()) + (defaultEnv ? " default" : ""));
  for (const auto& f : envFiles) {
    Read r = readRegular(f, text);
    // A missing default .env is keyed as "absent", so creating it later changes the key. A missing
    // env file that the project lists makes the project uncacheable.
    if (r == Read::unusable || (r == Read::missing && !defaultEnv)) return std::nullopt;
    field(in, f);
    field(in, r == Read::ok ? "present" : "absent");
    field(in, r == Read::ok ? text : "");
    if (r == Read::ok) names.merge(interpolatedNames(text));
  }
  // std::set yields the names in sorted order, so the key does not depend on where or how often
  // the files mention them.
  for (const auto& name : names) {
    bool set = false;
    std::string value = lookup(engineEnv, name, &set);
    field(in, set ? name + "=" + value : name + " unset");
  }
  return base::sha256_hex(in);
}

// Each required part must be present with the right type, or the entry is rejected: the matching
// key, a non-empty all-string engine command, a version parseComposeVersion accepts, a name and a
// services object. Per-service fields are optional and keep ServiceConfig's defaults when absent
// or of another type.
std::optional<CachedModel> readModelCache(const std::string& path, const std::string& key) {
  std::string text;
  if (readRegular(path, text) != Read::ok) return std::nullopt;
  auto parsed = base::parse_json(text);
  if (!parsed.error.empty()) return std::nullopt;
  const auto& doc = parsed.value;
  // Any entry written for other inputs has another key and so misses here.
  if (!doc.is_object() || !doc.contains("key") || doc["key"] != key) return std::nullopt;
  CachedModel m;
  if (!doc.contains("engine") || !doc["engine"].is_object()) return std::nullopt;
  const auto& engine = doc["engine"];
  if (!engine.contains("command") || !engine["command"].is_array() || engine["command"].empty() ||
      !engine.contains("version") || !engine["version"].is_string())
    return std::nullopt;
  for (const auto& word : engine["command"]) {
    if (!word.is_string()) return std::nullopt;
    m.engineCommand.push_back(word.get<std::string>());
  }
  auto version = parseComposeVersion(engine["version"].get<std::string>());
  if (!version) return std::nullopt;
  m.engineVersion = *version;
  if (!doc.contains("name") || !doc["name"].is_string()) return std::nullopt;
  m.name = doc["name"].get<std::string>();
  if (!doc.contains("services") || !doc["services"].is_object()) return std::nullopt;
  for (const auto& [name, conf] : doc["services"].items()) {
    // One service that is not an object rejects the whole entry.
    if (!conf.is_object()) return std::nullopt;
    ServiceConfig c;
    if (conf.contains("build") && conf["build"].is_boolean()) c.has_build = conf["build"];
    if (conf.contains("image") && conf["image"].is_string()) c.image = conf["image"];
    if (conf.contains("pull_policy") && conf["pull_policy"].is_string()) {
      c.pull_policy = conf["pull_policy"];
    }
    m.services.emplace(name, std::move(c));
  }
  return m;
}

base::Result<> writeModelCache(const std::string& path, const std::string& key,
                               const CachedModel& model) {
  const std::string dir = base::dir_name(path);
  struct stat st;
  // A missing directory is not an error, so a caller simply goes on without a cache.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};

  base::Json doc = base::Json::object();
  doc["key"] = key;
  doc["engine"] = {{"command", model.engineCommand}, {"version", versionText(model.engineVersion)}};
  doc["name"] = model.name;
  base::Json services = base::Json::object();
  for (const auto& [name, c] : model.services) {
    services[name] = {{"build", c.has_build}, {"image", c.image}, {"pull_policy", c.pull_policy}};
  }
  doc["services"] = std::move(services);
  const std::string bytes = doc.dump() + "\n";

  // mkstemp creates the file exclusively with mode 0600.
  std::string tmp = path + ".XXXXXX";
  // The temporary file sits beside the entry in the same directory, so the rename below replaces
  // the entry within one file system.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::fail(base::os_error("create", tmp, errno));
  bool ok = true;
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from `done` until every byte is
  // out.
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write ends the loop as a failure rather than retrying forever.
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // errno is captured before close can overwrite it. A close failure is reported only when the
  // writes themselves succeeded.
  int e = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  // rename replaces any existing entry in one step, so a reader sees either the old file or the
  // complete new one.
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  // After any failure the temporary file is removed, so no partial file is left beside the entry.
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::fail(base::os_error("write", path, e));
  }
  return {};
}

}  // namespace qv::dockercompose
