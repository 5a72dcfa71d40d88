#include "paths/paths.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"

#include <cstdlib>

namespace qv::paths {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::string> underConfigDir(std::string_view app) {
  if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    return base::absolute_path(base::join_path(xdg, app));
  }
  auto home = env("HOME");
  if (home.empty()) {
    return base::fail("resolving user home directory: $HOME is not defined");
  }
  return base::join_path(base::join_path(home, ".config"), app);
}

}  // namespace

Result<std::string> Base() {
  if (auto qv = env("QV_HOME"); !qv.empty()) return base::absolute_path(qv);
  return underConfigDir("qv");
}

Result<std::string> LegacyBase() {
  return underConfigDir("kelvo");
}

Result<std::string> subdir(std::string_view name) {
  auto b = Base();
  if (!b) return b;
  return base::join_path(*b, name);
}

Result<std::string> file(std::string_view name) {
  return subdir(name);
}

Result<std::string> Certs() {
  return subdir("certs");
}
Result<std::string> Data() {
  return subdir("data");
}
Result<std::string> Projects() {
  return subdir("projects");
}
Result<std::string> Compose() {
  return file("compose.yml");
}
Result<std::string> ComposeLocal() {
  return file("compose.local.yml");
}
Result<std::string> Config() {
  return file("config.json");
}
Result<std::string> State() {
  return file("state.json");
}
Result<std::string> StateLock() {
  return file("state.json.lock");
}

Result<> validateProjectName(std::string_view name) {
  if (name.empty()) return base::fail("project name cannot be empty");
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return base::fail("invalid project name " + base::quote(name));
  }
  return {};
}

Result<std::string> Project(std::string_view name) {
  if (auto ok = validateProjectName(name); !ok) return base::fail(std::move(ok).error());
  auto p = Projects();
  if (!p) return p;
  return base::join_path(*p, name);
}

Result<std::string> ProjectEnv(std::string_view name) {
  auto p = Project(name);
  if (!p) return p;
  return base::join_path(*p, "env");
}

Result<std::string> ProjectCompose(std::string_view name) {
  auto p = Project(name);
  if (!p) return p;
  return base::join_path(*p, "compose.qv.yml");
}

}  // namespace qv::paths
